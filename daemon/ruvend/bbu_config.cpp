/*
 * Gathers the daemon's settings from the command line and then from two sections of a
 * configuration file. read_options comes before load, because -c and -r decide which file is read.
 * The parser hands each entry to the static key function, which finds the object through the user
 * pointer and passes the entry on by section. Bad values are logged and replaced or ignored rather
 * than stopping the load, so print_dump shows the values in effect.
 */
#include "ruvend/bbu_config.h"

#include <getopt.h>
#include <strings.h>
#include <syslog.h>

#include <cctype>
#include <cinttypes>
#include <filesystem>
#include <limits>

#include "config/libconfig.h"

namespace {

constexpr char kPowerSection[] = "power";
constexpr char kSwitchSection[] = "switch";
constexpr char kDisablePoePrefix[] = "bbu_disable_poe";
constexpr char kPoePrefix[] = "poe";
constexpr char kDefaultGovernor[] = "performance";
constexpr char kDefaultBbuGovernor[] = "powersave";
constexpr const char* kGovernors[] = {"performance", "powersave", "ondemand", "conservative",
                                      "userspace"};
constexpr unsigned kMillivoltsPerVolt = 1000;
// This and the following voltage limits are in millivolts, although bbu_voltage is written in
// volts in the file.
constexpr int64_t kDefaultVoltage = 12000;
constexpr int64_t kMinVoltage = 12000;
constexpr int64_t kMaxVoltage = 24000;
constexpr int64_t kDefaultRegulation = 4000;
constexpr int64_t kMinRegulation = 3600;
constexpr int64_t kMaxRegulation = 4200;
constexpr int64_t kMinScale = 51;
constexpr int64_t kMaxScale = 100;
constexpr int64_t kMinHysteresis = 0;
constexpr int64_t kMaxHysteresis = 49;
constexpr char kRule[] = "*************************************";
constexpr char kThinRule[] = "-------------------------------------";

// The comparison is exact, so "Performance" is refused.
bool valid_governor(const std::string& name) {
    for (const char* g : kGovernors)
        if (name == g)
            return true;
    return false;
}

// The daemon changes to "/" when it goes to the background: relative paths are taken from where
// it was started.
std::string absolute(const char* path) {
    // The overload with an error code does not throw; on failure the path is used as given.
    std::error_code failed;
    const std::filesystem::path whole = std::filesystem::absolute(path, failed);
    return failed ? path : whole.string();
}

const char* yes_no(bool flag) {
    return flag ? "yes" : "no";
}

// On overflow the result sticks at the limit on the side of value's sign, which is right for a
// positive factor. A range check afterwards then refuses it.
int64_t saturated_product(int64_t value, int64_t factor) {
    int64_t product;
    if (__builtin_mul_overflow(value, factor, &product))
        return value < 0 ? std::numeric_limits<int64_t>::min()
                         : std::numeric_limits<int64_t>::max();
    return product;
}

}  // namespace

// Skips leading white space, takes one optional sign and reads digits up to the first other
// character, so "12abc" gives 12. Without a digit it returns false and leaves value alone; numbers
// too large for 64 bits stick at the nearest limit.
bool read_number(const std::string& text, int64_t& value) {
    size_t at = 0;
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at])))
        ++at;
    const bool negative = at < text.size() && text[at] == '-';
    if (at < text.size() && (text[at] == '-' || text[at] == '+'))
        ++at;
    const size_t first = at;
    // Accumulated negatively: the negative range is the larger one.
    int64_t n = 0;
    constexpr int64_t kLowest = std::numeric_limits<int64_t>::min();
    for (; at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])); ++at) {
        const int digit = text[at] - '0';
        // Checked before multiplying, since signed overflow is undefined. Division rounds towards
        // zero, so the bound is the smallest n for which n * 10 - digit still fits; once n is
        // kLowest it stays there.
        n = n < (kLowest + digit) / 10 ? kLowest : n * 10 - digit;
    }
    if (at == first)
        return false;
    // For "42" n runs 0, -4, -42 and is negated to 42. kLowest has no positive counterpart, so it
    // becomes the maximum.
    value = negative ? n : n == kLowest ? std::numeric_limits<int64_t>::max() : -n;
    return true;
}

bbu_config* bbu_config::instance() {
    static bbu_config config;
    return &config;
}

// Trailing slashes are dropped because path brings its own: root "/" leaves "/var/run" unchanged,
// and "/tmp/t/" gives "/tmp/t/var/run". An empty root also leaves path as it is.
std::string bbu_config::under_root(const std::string& path) const {
    std::string base = root;
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    return base + path;
}

// A path given with -c is used as it is, not placed below root; only the default is.
std::string bbu_config::config_file() const {
    return config_path.empty() ? under_root(kDefaultConfig) : config_path;
}

// As with the configuration file, an explicit path wins over root; the default also depends on
// program_name.
std::string bbu_config::pid_path() const {
    return pid_file.empty() ? under_root("/var/run/" + program_name + ".pid") : pid_file;
}

void bbu_config::usage(FILE* out) const {
    fprintf(out, "Usage: %s [-dfh] [-c config] [-p pid_file] [-r root]\n", program_name.c_str());
    fprintf(out, "\t-h\t\tShow this help\n");
    fprintf(out, "\t-c config\tUse this file as config file (default: %s)\n", kDefaultConfig);
    fprintf(out, "\t-d\t\tDump config and terminate\n");
    fprintf(out, "\t-f\t\tRun in foreground (only for debugging)\n");
    fprintf(out, "\t-p pid_file\tuse this pid file (default: (%s)\n", pid_path().c_str());
    fprintf(out,
            "\t-r root\t\tfind devices, hooks and sockets below this directory (default: /)\n");
}

// Returns -1 when the caller should carry on, 0 after the requested help and 1 after an unknown
// option or a missing argument.
int bbu_config::read_options(int argc, char** argv) {
    if (argc > 0 && argv[0] != nullptr && *argv[0] != '\0') {
        const std::string called = argv[0];
        // Without a slash find_last_of gives npos, and npos + 1 wraps to 0, so the whole name is
        // kept.
        program_name = called.substr(called.find_last_of('/') + 1);
    }
    for (int option; (option = getopt(argc, argv, "c:dfhp:r:")) != -1;) {
        switch (option) {
            case 'c':
                config_path = absolute(optarg);
                break;
            case 'd':
                // Dumping also keeps the process in the foreground, as daemonize would point
                // standard output at /dev/null.
                dump = true;
                background = false;
                break;
            case 'f':
                background = false;
                break;
            case 'p':
                pid_file = absolute(optarg);
                break;
            case 'r':
                root = absolute(optarg);
                break;
            case 'h':
                usage(stdout);
                return 0;
            default:
                usage(stdout);
                return 1;
        }
    }
    return -1;
}

void bbu_config::load() {
    libconfig file(config_file());
    file.parse_section(kPowerSection, key, this);
    file.parse_section(kSwitchSection, key, this);
}

// Static, so that it can serve as a plain function pointer; user is the object that load passed.
// Entries of other sections are dropped.
int bbu_config::key(const std::string& section, const std::string& key, const std::string& value,
                    void* user) {
    auto* config = static_cast<bbu_config*>(user);
    if (section == kPowerSection)
        config->power_key(key, value);
    else if (section == kSwitchSection)
        config->switch_key(key, value);
    return 0;
}

// A bad value has one of two effects: the governors and the two voltages fall back to a default,
// while the scale and the hysteresis keep the value they had. Unknown keys are ignored without a
// message.
void bbu_config::power_key(const std::string& key, const std::string& value) {
    int64_t n;
    if (key == "bbu_start") {
        // Case does not matter here. Anything but "yes" disables the start, and only values other
        // than "no" are logged.
        bbu_start = strcasecmp(value.c_str(), "yes") == 0;
        if (!bbu_start && strcasecmp(value.c_str(), "no") != 0)
            syslog(LOG_ERR, "'bbu_start' is neither 'yes' nor 'no' --> Disabled\n");
    } else if (key == "governor") {
        governor = value;
        if (!valid_governor(value)) {
            syslog(LOG_WARNING, "'%s' is not a valid governor --> Using default '%s'\n",
                   value.c_str(), kDefaultGovernor);
            governor = kDefaultGovernor;
        }
    } else if (key == "bbu_governor") {
        bbu_governor = value;
        if (!valid_governor(value)) {
            syslog(LOG_WARNING, "'%s' is not a valid BBU governor --> Using default '%s'\n",
                   value.c_str(), kDefaultBbuGovernor);
            bbu_governor = kDefaultBbuGovernor;
        }
    } else if (key == "bbu_voltage") {
        read_voltage(value);
    } else if (key == "bbu_regulation_voltage") {
        read_regulation_voltage(value);
    } else if (key == "bbu_voltage_scale") {
        // n is set only when read_number succeeds, so that test has to come first. Both limits are
        // allowed.
        if (read_number(value, n) && n >= kMinScale && n <= kMaxScale)
            bbu_voltage_scale = static_cast<int>(n);
        else
            syslog(LOG_WARNING,
                   "Voltage scale '%s' out of range [51..100] or not a number --> Ignoring "
                   "parameter\n",
                   value.c_str());
    } else if (key == "bbu_detection_hysteresis") {
        if (read_number(value, n) && n >= kMinHysteresis && n <= kMaxHysteresis)
            bbu_detection_hysteresis = static_cast<int>(n);
        else
            syslog(LOG_WARNING,
                   "Detection hysteresis '%s' out of range [0..49] or not a number --> Ignoring "
                   "parameter\n",
                   value.c_str());
    } else if (key.compare(0, sizeof kDisablePoePrefix - 1, kDisablePoePrefix) == 0) {
        // What follows the prefix is the port number. An unclear value sets the flag to true here,
        // whereas the poe keys of the switch section fall back to false.
        read_port_flag(key, kDisablePoePrefix, value, bbu_disable_poe, true);
    }
}

void bbu_config::switch_key(const std::string& key, const std::string& value) {
    if (key.compare(0, sizeof kPoePrefix - 1, kPoePrefix) == 0)
        read_port_flag(key, kPoePrefix, value, poe, false);
}

// Given in volts; the millivolts are taken in 64 bits, so that no large number wraps into range.
void bbu_config::read_voltage(const std::string& value) {
    int64_t volts;
    // Set first, so that each early return leaves the default, even over a value from an earlier
    // entry.
    bbu_voltage = kDefaultVoltage;
    if (!read_number(value, volts)) {
        syslog(LOG_WARNING, "'%s' is not a valid number --> Using default voltage: '%d mV'\n",
               value.c_str(), static_cast<int>(kDefaultVoltage));
        return;
    }
    // "12" becomes 12000 and is accepted, "25" becomes 25000 and is refused. A huge number
    // saturates and fails the range check too.
    const int64_t millivolts = saturated_product(volts, kMillivoltsPerVolt);
    if (millivolts < kMinVoltage || millivolts > kMaxVoltage) {
        syslog(LOG_WARNING,
               "'%" PRId64 "' is out of range [%d..%d] mV --> Using default voltage: '%d mV'\n",
               millivolts, static_cast<int>(kMinVoltage), static_cast<int>(kMaxVoltage),
               static_cast<int>(kDefaultVoltage));
        return;
    }
    bbu_voltage = static_cast<unsigned>(millivolts);
}

// Taken directly in millivolts, unlike bbu_voltage: "4100" is accepted, while "4" lies below 3600
// and gives the default of 4000.
void bbu_config::read_regulation_voltage(const std::string& value) {
    int64_t millivolts;
    bbu_regulation_voltage = kDefaultRegulation;
    if (!read_number(value, millivolts)) {
        syslog(LOG_WARNING, "'%s' is not a valid number --> Using default voltage: '%d'\n",
               value.c_str(), static_cast<int>(kDefaultRegulation));
        return;
    }
    if (millivolts < kMinRegulation || millivolts > kMaxRegulation) {
        syslog(LOG_WARNING,
               "'%" PRId64 "' is out of range [%d..%d] --> Using default voltage: '%d'\n",
               millivolts, static_cast<int>(kMinRegulation), static_cast<int>(kMaxRegulation),
               static_cast<int>(kDefaultRegulation));
        return;
    }
    bbu_regulation_voltage = static_cast<unsigned>(millivolts);
}

// "PREFIXn = yes|no" for port n (1 or 2).
void bbu_config::read_port_flag(const std::string& key, const std::string& prefix,
                                const std::string& value, bool* flags, bool fallback) {
    // For "bbu_disable_poe2" this leaves "2", which selects flags[1]. A key that is the bare
    // prefix leaves an empty text and is refused as not a number.
    const std::string index = key.substr(prefix.size());
    int64_t port;
    if (!read_number(index, port)) {
        syslog(LOG_WARNING, "%s index '%s' is not a number --> Ignoring parameter\n", key.c_str(),
               index.c_str());
        return;
    }
    // Checked in 64 bits before port is used as an index, as flags has room for kPorts entries
    // only.
    if (port < 1 || port > kPorts) {
        syslog(LOG_WARNING, "%s index '%" PRId64 "' out of range [1..%d] --> Ignoring parameter\n",
               key.c_str(), port, kPorts);
        return;
    }
    bool& flag = flags[port - 1];
    // The fallback overwrites an earlier setting as well. The words are compared exactly, so "Yes"
    // counts as unclear here, unlike for bbu_start.
    flag = fallback;
    if (value == "no")
        flag = false;
    else if (value == "yes")
        flag = true;
    else
        syslog(LOG_ERR, "%s value '%s' is neither 'yes' nor 'no' --> Using default (%s)\n",
               key.c_str(), value.c_str(), yes_no(fallback));
}

// Paths are printed as resolved from options and root, and ports are numbered from 1 as in the
// file, although the arrays start at 0.
void bbu_config::print_dump(FILE* out) const {
    fprintf(out, "%s\nBBU daemon config dump\n%s\n", kRule, kThinRule);
    fprintf(out, "Config file:\t%s\n", config_file().c_str());
    fprintf(out, "Lock file:\t%s\n", pid_path().c_str());
    fprintf(out, "Myself:\t\t%s\n%s\n", program_name.c_str(), kThinRule);
    fprintf(out, "Start:\t\t%s\n", yes_no(bbu_start));
    fprintf(out, "Governor:\t%s\n", governor.c_str());
    fprintf(out, "BBU Governor:\t%s\n", bbu_governor.c_str());
    fprintf(out, "Voltage:\t%u mV\n", bbu_voltage);
    fprintf(out, "Reg. Voltage:\t%u mV\n", bbu_regulation_voltage);
    for (int port = 0; port < kPorts; ++port)
        fprintf(out, "PoE%d:\t\t%s\n", port + 1, yes_no(poe[port]));
    for (int port = 0; port < kPorts; ++port)
        fprintf(out, "Disable PoE%d:\t%s\n", port + 1, yes_no(bbu_disable_poe[port]));
    fprintf(out, "Voltage Scale:\t%d %%\n", bbu_voltage_scale);
    fprintf(out, "Detection Hys.:\t%d %%\n", bbu_detection_hysteresis);
    fprintf(out, "%s\n", kRule);
}
