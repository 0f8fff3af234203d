/*
 * Parses a command line against a table of entries that tell where each value is stored.
 * cmdOptParse joins the built-in entries and the program's entries in one static table, then
 * derives from it the short and long option lists for getopt_long. Both the option loop and the
 * later pass over positional arguments store values through cmdOptAssign. The table is shared
 * state, so cmdOptAssign and usageAndExit depend on it having been loaded first.
 */
#include "cmdopt.h"

#include <getopt.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "log.h"

const char* szCmdOptVersion = "Version: 1.25, compiled on Jun  7 2012,15:43:25";

namespace {

constexpr int kMaxEntries = 32;
constexpr int kBuiltInEntries = 3;
constexpr int kMaxProgramEntries = kMaxEntries - kBuiltInEntries;
constexpr size_t kMaxShortOptions = 1021;
// getopt_long returns this plus the entry index for a long option.
constexpr int kLongOptionBase = 0x100;

bool versionRequested = false;
bool helpRequested = false;

CmdOptEntry cmdOptEntries[kMaxEntries];
int entryCount = 0;

bool isPositional(const CmdOptEntry& entry) {
    return entry.letter == kCmdOptPositional;
}

void loadEntries(const CmdOptEntry* programEntries) {
    const CmdOptEntry builtIn[kBuiltInEntries] = {
        {kCmdOptFlag, kCmdOptLongOnly, &versionRequested, "version", "print version and exit",
         nullptr},
        {kCmdOptFlag, 'h', &helpRequested, "help", "print help", nullptr},
        {kCmdOptInteger, 'l', &logLevel, "log-level", "log level for messages", nullptr},
    };
    int programCount = 0;
    while (programCount < kMaxProgramEntries && programEntries[programCount].kind != kCmdOptEnd)
        ++programCount;
    // With 32 places and 3 built-in entries, 29 are left for the program's table including its end
    // entry. So 28 options pass, and a table without an end entry in its first 29 places is
    // refused.
    if (programCount == kMaxProgramEntries) {
        logMsg(0, "cmdOptParse: too many command line options");
        std::exit(1);
    }
    entryCount = 0;
    for (const CmdOptEntry& entry : builtIn)
        cmdOptEntries[entryCount++] = entry;
    for (int i = 0; i <= programCount; ++i)
        cmdOptEntries[entryCount++] = programEntries[i];
    entryCount -= 1;  // the end entry stays in the table but is not counted
    // setFlag tells the program whether an option was given, so it starts out false. Targets are
    // not touched here and keep their defaults.
    for (int i = 0; i < entryCount; ++i)
        if (cmdOptEntries[i].setFlag != nullptr)
            *cmdOptEntries[i].setFlag = false;
}

// With just the built-in entries the result is "hl:": version has no letter, help takes no value
// and log-level needs one.
std::string shortOptions() {
    std::string list;
    for (int i = 0; i < entryCount; ++i) {
        const CmdOptEntry& entry = cmdOptEntries[i];
        if (entry.letter == kCmdOptPositional || entry.letter == kCmdOptLongOnly)
            continue;
        list += static_cast<char>(entry.letter);
        if (entry.kind != kCmdOptFlag)
            list += ':';
    }
    if (list.size() > kMaxShortOptions) {
        logMsg(0, "cmdOptParse: too long command line");
        std::exit(1);
    }
    return list;
}

// Each option returns 0x100 plus its table index, which is above any letter. log-level at index 2
// gives 0x102, and cmdOptParse subtracts the base to get the index back.
std::vector<option> longOptions() {
    std::vector<option> options;
    for (int i = 0; i < entryCount; ++i) {
        const CmdOptEntry& entry = cmdOptEntries[i];
        if (isPositional(entry))
            continue;
        options.push_back({entry.longName,
                           entry.kind == kCmdOptFlag ? no_argument : required_argument, nullptr,
                           kLongOptionBase + i});
    }
    options.push_back({nullptr, 0, nullptr, 0});
    return options;
}

// Numbers are decimal unless they begin with 0x or 0X and have at least one more character: "0x1F"
// gives 31, and "010" gives 10, not the octal 8. Text with no leading number gives 0.
int32_t parseInteger(const char* text) {
    bool hex = std::strlen(text) >= 3 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    return static_cast<int32_t>(hex ? std::strtol(text + 2, nullptr, 16)
                                    : std::strtol(text, nullptr, 10));
}

}  // namespace

// The entry's kind decides the type written through target, so the two must agree. Text is stored
// as a pointer into the argument, not copied; rest entries store nothing here.
void cmdOptAssign(int index, const char* text) {
    CmdOptEntry& entry = cmdOptEntries[index];
    switch (entry.kind) {
        case kCmdOptFlag:
            *static_cast<bool*>(entry.target) = true;
            break;
        case kCmdOptInteger:
            *static_cast<int32_t*>(entry.target) = parseInteger(text);
            break;
        case kCmdOptText:
            *static_cast<const char**>(entry.target) = text;
            break;
        default:
            break;
    }
    if (entry.setFlag != nullptr)
        *entry.setFlag = true;
}

void usageAndExit(int, char** argv, const CmdOptEntry*, const char* extraUsage, bool wrongCount) {
    std::printf("Usage: %s ", argv[0]);
    int width = 0;
    for (int i = 0; i < entryCount; ++i) {
        const CmdOptEntry& entry = cmdOptEntries[i];
        std::printf(isPositional(entry) ? "%s " : "[--%s] ", entry.longName);
        width = std::max(width, static_cast<int>(std::strlen(entry.longName)));
    }
    std::printf("\n");
    for (int i = 0; i < entryCount; ++i) {
        const CmdOptEntry& entry = cmdOptEntries[i];
        std::printf("    %-*s", width, entry.longName);
        if (isPositional(entry) || entry.letter == kCmdOptLongOnly)
            std::printf("     ");
        else
            std::printf(" [-%c]", entry.letter);
        if (entry.help != nullptr)
            std::printf(" : %s", entry.help);
        std::printf("\n");
    }
    std::printf("\n%s\n", extraUsage);
    // Flushing first keeps the usage text ahead of the stderr message when both go to the same
    // place.
    std::fflush(stdout);
    if (wrongCount)
        std::fputs("\n*** Wrong # arguments ***\n", stderr);
    // Asked-for help is no failure; a wrong command line is.
    std::exit(helpRequested && !wrongCount ? 0 : 1);
}

int cmdOptParse(int argc, char** argv, const CmdOptEntry* entries, const char* extraUsage) {
    loadEntries(entries);
    std::string letters = shortOptions();
    std::vector<option> options = longOptions();
    optind = 1;
    int selected;
    while ((selected = getopt_long(argc, argv, letters.c_str(), options.data(), nullptr)) != -1) {
        if (selected >= kLongOptionBase) {
            cmdOptAssign(selected - kLongOptionBase, optarg);
            continue;
        }
        bool known = false;
        // The search goes on after a match, so entries that share a letter all receive the value.
        // For a bad option getopt_long returns '?', which leads to the usage text unless an entry
        // has that letter.
        for (int i = 0; i < entryCount; ++i) {
            if (cmdOptEntries[i].letter == selected && !isPositional(cmdOptEntries[i])) {
                cmdOptAssign(i, optarg);
                known = true;
            }
        }
        if (!known)
            usageAndExit(argc, argv, entries, extraUsage, false);
    }
    // These flags are looked at after the whole line is parsed, and before positional arguments
    // are counted, so neither option needs the otherwise required arguments.
    if (versionRequested) {
        std::printf("%s %s\n", argv[0], szCmdOptVersion);
        std::exit(0);
    }
    if (helpRequested)
        usageAndExit(argc, argv, entries, extraUsage, false);
    int index = optind;
    for (int i = 0; i < entryCount; ++i) {
        const CmdOptEntry& entry = cmdOptEntries[i];
        if (!isPositional(entry))
            continue;
        // A rest entry ends the parse and leaves the remaining arguments to the caller. The
        // optional kind returns before the count test, so the index may equal argc.
        if (entry.kind == kCmdOptRestOptional)
            return index;
        if (index >= argc)
            usageAndExit(argc, argv, entries, extraUsage, true);
        if (entry.kind == kCmdOptRest)
            return index;
        cmdOptAssign(i, argv[index++]);
    }
    if (index < argc)
        usageAndExit(argc, argv, entries, extraUsage, true);
    return 0;
}
