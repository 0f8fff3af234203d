/*
 * Turns the program's arguments into the global start-up settings and returns whether the caller
 * should go on or end with success or failure. Arguments take effect one by one from left to
 * right, so those before a rejected one have already changed the settings and flags. Informational
 * switches such as --version print and end the parse at once, leaving the rest unread.
 */
#include "process/commandline.h"

#include <openssl/opensslv.h>

#include <cstdio>
#include <cstdlib>

#include "base/buildinfo.h"
#include "base/log.h"
#include "process/startuplimit.h"
#include "settings/globalflagregistry.h"

int savedArgc = 0;
// Points at the caller's own array, not a copy, so that array has to stay alive.
char** savedArgv = nullptr;
bool autoRestart = false;
bool daemonize = false;
bool noPidFile = false;
bool watchdogEnabled = true;
int startUpLimitSeconds = StartUpLimit::kDefaultSeconds;
std::string configurationPath;

namespace {

constexpr size_t kFlagNameColumns = 16;
constexpr long kMaxStartUpLimitSeconds = 86400;

constexpr const char* kUsage =
    "Parameters:\n"
    "    --daemon      - fork to background\n"
    "    --nowatchdog  - disable thread watchdog\n"
    "    --autorestart - auto-restart on crash\n"
    "    --nopid       - do not write pid file / ignore check\n"
    "    --startlimit <s> - give up a start-up that takes longer (default 120)\n"
    "    --flags <...> - toggle system-wide flags\n"
    "    --listflags   - list system-wide flags\n"
    "    --version     - print build version\n"
    "\n";

// Null for an unknown name, an absent registry or an entry without a flag; toggle_flags() takes
// each as the end of its list.
const GlobalFlagEntry* find_flag(const std::string& name) {
    const GlobalFlagRegistry* registry = GlobalFlagRegistry::instance();
    if (registry == nullptr)
        return nullptr;
    for (const GlobalFlagEntry& entry : registry->entries())
        if (entry.name == name)
            return entry.flag != nullptr ? &entry : nullptr;
    return nullptr;
}

void list_flags() {
    const GlobalFlagRegistry* registry = GlobalFlagRegistry::instance();
    if (registry == nullptr) {
        std::fputs("No global flags found!", stdout);
        return;
    }
    std::fputs("Available flags:\n", stdout);
    for (const GlobalFlagEntry& entry : registry->entries()) {
        std::string line = entry.name;
        // Pads to a column: a 10-character name gets 6 spaces, and one over 16 is left uncut.
        if (line.size() < kFlagNameColumns)
            line.append(kFlagNameColumns - line.size(), ' ');
        line += *entry.flag ? "enabled\n" : "disabled\n";
        std::fputs(line.c_str(), stdout);
    }
}

// Inverts the registered flags named from `index` on; returns the index of the first argument
// that is not one of them.
int toggle_flags(int argc, char** argv, int index) {
    for (; index < argc; ++index) {
        const GlobalFlagEntry* entry = find_flag(argv[index]);
        if (entry == nullptr)
            break;
        // Logged before the inversion, hence the swapped words: the line tells the new state.
        LOG(logging::kInfo, "Global flag changed: {}={}", entry->name,
            *entry->flag ? "disabled" : "enabled");
        *entry->flag = !*entry->flag;
    }
    return index;
}

// A whole number of seconds from 1 to a day; 0 for anything else.
int parse_seconds(const char* text) {
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    // Refuses text without digits, trailing characters and values out of range; an overflowing
    // number arrives as LONG_MAX or LONG_MIN and fails too. "90" gives 90, while "90s", "0" and
    // "86401" give 0.
    if (end == text || *end != '\0' || value < 1 || value > kMaxStartUpLimitSeconds)
        return 0;
    return static_cast<int>(value);
}

int print_and_end(const std::string& text) {
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
    return kStartupEndSuccess;
}

int reject_arguments() {
    print_usage();
    return kStartupEndFailure;
}

}  // namespace

void print_usage() {
    std::fputs(kUsage, stdout);
    std::fflush(stdout);
}

int parse_command_line(int argc, char** argv) {
    savedArgc = argc;
    savedArgv = argv;
    bool pathGiven = false;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--autorestart") {
            autoRestart = true;
        } else if (argument == "--watchdog") {
            // The later of --watchdog and --nowatchdog wins.
            watchdogEnabled = true;
        } else if (argument == "--nowatchdog") {
            watchdogEnabled = false;
        } else if (argument == "--version") {
            return print_and_end(std::string(buildTime) + "-" + buildRevision + "-" + buildBranch +
                                 "\n");
        } else if (argument == "--sslversion") {
            return print_and_end(OPENSSL_VERSION_TEXT "\n");
        } else if (argument == "--daemon") {
            daemonize = true;
        } else if (argument == "--nopid") {
            noPidFile = true;
        } else if (argument == "--help") {
            print_usage();
            return kStartupEndSuccess;
        } else if (argument == "--listflags") {
            // Shows the flags as toggled by an earlier --flags on the same command line.
            list_flags();
            std::fflush(stdout);
            return kStartupEndSuccess;
        } else if (argument == "--startlimit") {
            // A missing value is treated like a bad one.
            startUpLimitSeconds = i + 1 < argc ? parse_seconds(argv[++i]) : 0;
            if (startUpLimitSeconds == 0)
                return reject_arguments();
        } else if (argument == "--flags") {
            // The loop's ++i must land on the first argument not toggled: with --flags at 1 and
            // two flag names after it, toggle_flags() returns 4, i becomes 3 and argument 4 is
            // read next. An unregistered name is thus parsed as an ordinary argument, possibly the
            // configuration path.
            i = toggle_flags(argc, argv, i + 1) - 1;
        } else if (argument.starts_with("-") || pathGiven) {
            return reject_arguments();
        } else {
            configurationPath = argument;
            pathGiven = true;
        }
    }
    return kStartupGoOn;
}
