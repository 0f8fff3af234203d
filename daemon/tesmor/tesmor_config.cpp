/*
 * Holds the daemon's settings in one shared object, filled from the command line and from a
 * section of the config file. read_command_line() sets the config path that load_file() opens, so
 * it has to run first for -c to count. load_file() gives the parser on_key() as its callback,
 * which passes key and value to set_key() for conversion and storage. dump() prints the resulting
 * settings as text.
 */
#include "tesmor/tesmor_config.h"

#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <vector>

#include "config/libconfig.h"
#include "framework/kmr_tools.h"

tesmor_config* tesmor_config::inst_ = nullptr;
destroyer<tesmor_config> tesmor_config::d_;

namespace {

// Adds HOST:PORT to the map; false when the value has no port or a negative one.
bool add_target(std::map<std::string, uint16_t>& map, const std::string& value) {
    std::vector<std::string> items;
    kmr_tools::tokenize(value, items, ":");
    if (items.size() < 2)
        return false;
    const int port = leading_int(items[1]);
    if (port < 0)
        return false;
    // emplace() keeps the first port when a host is listed twice, and the repeat still counts as
    // valid.
    map.emplace(items[0], static_cast<uint16_t>(port & 0xFFFF));
    return true;
}

int non_negative(const std::string& value) {
    // Negative numbers and text without a leading number both become 0.
    return std::max(leading_int(value), 0);
}

void take_positive(int& field, const std::string& value) {
    const int v = leading_int(value);
    // Zero, negative or unreadable values leave the field as it was.
    if (v > 0)
        field = v;
}

}  // namespace

int leading_int(const std::string& text) {
    // Reads the number at the start and ignores what follows: "12s" gives 12 and "abc" gives 0.
    // The wide type lets 3000000000 be clamped to INT_MAX below instead of wrapping.
    const long long v = std::strtoll(text.c_str(), nullptr, 10);
    if (v > INT_MAX)
        return INT_MAX;
    if (v < INT_MIN)
        return INT_MIN;
    return static_cast<int>(v);
}

tesmor_config* tesmor_config::instance() {
    if (inst_ == nullptr) {
        inst_ = new tesmor_config;
        d_.set(inst_);
    }
    return inst_;
}

tesmor_config::command tesmor_config::read_command_line(int argc, char** argv) {
    if (argc > 0 && argv[0] != nullptr) {
        const std::string path = argv[0];
        const size_t slash = path.rfind('/');
        own_name = slash == std::string::npos ? path : path.substr(slash + 1);
    }
    // getopt() keeps its position in this global, so a second call would otherwise resume where
    // the last one stopped.
    optind = 1;
    int opt;
    while ((opt = getopt(argc, argv, "c:hDPi:")) != -1) {
        switch (opt) {
            case 'c':
                config_path = optarg;
                break;
            case 'i':
                ident = optarg;
                break;
            case 'D':
                dump_flag = true;
                break;
            case 'h':
            case 'P':
                print_usage();
                return command::exit;
            // Reached for an unknown option or when -c or -i lacks its argument.
            default:
                print_usage();
                return command::fail;
        }
    }
    return command::run;
}

void tesmor_config::print_usage() const {
    std::printf("Usage: %s [-h] [-D] [-P] [-c config] [-i id]\n", own_name.c_str());
    std::printf("\t-h\tShow this help\n");
    std::printf("\t-c config\tUse this file as config file (default: %s)\n", kDefaultPath);
    std::printf("\t-i id\tSet ID to use when talking to TESMOR server\n");
    std::printf("\t-D\tDump config and terminate\n");
    std::fflush(stdout);
}

bool tesmor_config::load_file() {
    libconfig file(config_path);
    if (!file.isopen())
        return false;
    return file.parse_section(kSection, &tesmor_config::on_key, this) >= 0;
}

int tesmor_config::on_key(const std::string&, const std::string& key, const std::string& value,
                          void* user) {
    // on_key() is static, so the object arrives through the user pointer, which load_file() set to
    // this.
    static_cast<tesmor_config*>(user)->set_key(key, value);
    return 0;
}

// Applies one setting. Target keys add to their maps, while a valid repeat of another key replaces
// the earlier value; unknown keys are ignored.
void tesmor_config::set_key(const std::string& key, const std::string& value) {
    if (key == "target") {
        if (!add_target(targets, value))
            syslog(LOG_WARNING, "Ignoring target '%s', invalid", value.c_str());
    } else if (key == "alarm_target") {
        if (!add_target(alarm_targets, value))
            syslog(LOG_WARNING, "Ignoring alarm target '%s', invalid", value.c_str());
    } else if (key == "retry") {
        retry = non_negative(value);
    } else if (key == "listen") {
        std::vector<std::string> items;
        kmr_tools::tokenize(value, items, ",:");
        // Checked before a field is assigned, so a bad value leaves the earlier listen settings
        // whole. "tcp,HOST:5000" splits into kind, host and port.
        if (items.size() < 3 || leading_int(items[2]) < 0) {
            syslog(LOG_WARNING, "Ignoring listen socket '%s', invalid", value.c_str());
            return;
        }
        listen_kind = items[0];
        listen_host = items[1];
        listen_port = leading_int(items[2]);
    } else if (key == "interval") {
        interval = non_negative(value);
    } else if (key == "id") {
        // A value in angle brackets such as "<id>" is taken as a placeholder and leaves ident
        // alone, for instance as set by -i. An empty id does overwrite it.
        const bool placeholder = !value.empty() && value.front() == '<' && value.back() == '>';
        if (!placeholder)
            ident = value;
    } else if (key == "username") {
        username = value;
    } else if (key == "password") {
        password = value;
    } else if (key == "retransmit") {
        // Only the exact text "yes" turns the switch on; "Yes" or "1" turns it off.
        retransmit = value == "yes";
    } else if (key == "coordinates") {
        coordinates = value;
    } else if (key == "source") {
        if (value.empty())
            return;
        std::vector<std::string> items;
        kmr_tools::tokenize(value, items, ":");
        if (items.empty())
            return;
        source_host = items[0];
        // A host without a port leaves source_port unchanged.
        if (items.size() == 2)
            source_port = static_cast<uint16_t>(non_negative(items[1]) & 0xFFFF);
    } else if (key == "alarmnet") {
        alarmnet = value;
    } else if (key == "crit") {
        crit = value;
    } else if (key == "sdef") {
        sdef = value;
    } else if (key == "alarm_resend") {
        take_positive(alarm_resend, value);
    } else if (key == "alarm_timeout") {
        take_positive(alarm_timeout, value);
    } else if (key == "separate_alarm") {
        take_positive(separate_alarm, value);
    } else if (key == "start") {
        start = value == "yes";
    } else if (key == "logging") {
        logging = value == "yes";
    }
}

std::string tesmor_config::dump() const {
    std::ostringstream out;
    auto yes = [](bool b) { return b ? "yes" : "no"; };
    out << "config = " << config_path << "\n";
    out << "name = " << own_name << "\n";
    out << "id = " << ident << "\n";
    // The map iterates in key order, so targets appear sorted by host, not as in the file.
    for (const auto& [host, port] : targets)
        out << "target = " << host << ":" << port << "\n";
    for (const auto& [host, port] : alarm_targets)
        out << "alarm_target = " << host << ":" << port << "\n";
    out << "source = " << source_host << ":" << source_port << "\n";
    out << "retry = " << retry << "\n";
    out << "listen = " << listen_kind << "," << listen_host << ":" << listen_port << "\n";
    out << "interval = " << interval << "\n";
    out << "username = " << username << "\n";
    // Tells whether a password is set without putting it into the output.
    out << "password = " << (password.empty() ? "(none)" : "(set)") << "\n";
    out << "retransmit = " << yes(retransmit) << "\n";
    out << "coordinates = " << coordinates << "\n";
    out << "alarmnet = " << alarmnet << "\n";
    out << "crit = " << crit << "\n";
    out << "sdef = " << sdef << "\n";
    out << "alarm_resend = " << alarm_resend << "\n";
    out << "alarm_timeout = " << alarm_timeout << "\n";
    out << "separate_alarm = " << separate_alarm << "\n";
    out << "start = " << yes(start) << "\n";
    out << "logging = " << yes(logging) << "\n";
    return out.str();
}
