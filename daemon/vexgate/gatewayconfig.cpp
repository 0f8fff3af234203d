/*
 * Collects the settings in one shared gateway_config, first from the command line and then from
 * the "canbus" section of the configuration file. read_file hands the object to the parser as the
 * user pointer, and canbus_key sends each key to the helper that splits its comma-separated value.
 * The helpers store the pieces in maps from which the program later builds its outputs. Entries
 * with too few parts are dropped silently, and numbers go through decimal, so bad text becomes 0
 * rather than an error.
 */
#include "gatewayconfig.h"

#include <getopt.h>
#include <syslog.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <vector>

#include "config/libconfig.h"
#include "framework/kmr_tools.h"

namespace vxg {
namespace {

std::vector<std::string> items(const std::string& text, const char* delimiters) {
    std::vector<std::string> out;
    kmr_tools::tokenize(text, out, delimiters);
    return out;
}

// With polling at 30, "speed:5,rpm" stores speed under 5 and rpm under 30. An item that does not
// split into exactly two parts is kept whole as the name.
void add_messages(gateway_config& c, const std::string& value) {
    for (const std::string& item : items(value, ",")) {
        if (item.empty())
            continue;
        const std::vector<std::string> parts = items(item, ":");
        if (parts.size() == 2)
            c.messages.emplace(decimal(parts[1]), parts[0]);
        else
            c.messages.emplace(c.polling, item);
    }
}

// Items left out keep the value already held: "squarell" alone changes the type and leaves device
// and rate as they were.
void add_source(gateway_config& c, const std::string& value) {
    const std::vector<std::string> parts = items(value, ",");
    if (parts.size() > 0)
        c.source_type = parts[0];
    if (parts.size() > 1)
        c.device = parts[1];
    if (parts.size() > 2)
        c.rate = decimal(parts[2]);
}

void add_format(gateway_config& c, const std::string& value) {
    std::vector<std::string> parts = items(value, ",");
    if (parts.size() < 2)
        return;
    // The format may contain commas itself, so the pieces after the name are joined again:
    // "name,a,b,c" gives the format "a,b,c".
    std::string format = parts[1];
    for (size_t i = 2; i < parts.size(); ++i)
        format += "," + parts[i];
    c.formats.emplace(parts[0], format);
}

// With the protocol "tcp", "1,HOST:4000,LOCAL:5000" is stored as (HOST:4000, tcp) -> (1,
// LOCAL:5000). The local part is optional. The map allows duplicates, so repeating a line creates
// a second copier.
void add_copier(gateway_config& c, const std::string& protocol, const std::string& value) {
    const std::vector<std::string> parts = items(value, ",");
    if (parts.size() < 2 || parts[1].empty())
        return;
    c.copiers.emplace(std::make_pair(parts[1], protocol),
                      std::make_pair(decimal(parts[0]), parts.size() > 2 ? parts[2] : ""));
}

void add_target(gateway_config& c, const std::string& kind, const std::string& value) {
    if (kind != "file") {
        syslog(LOG_WARNING, "No support yet for %s_target", kind.c_str());
        return;
    }
    // The path is the second item, followed by the maximum size and the keep count, each "0" when
    // left out. Path and size together form the key of a plain map, so a repeated pair keeps its
    // first keep count.
    const std::vector<std::string> parts = items(value, ",");
    if (parts.size() < 2)
        return;
    c.targets.emplace(std::make_pair(parts[1], parts.size() > 2 ? parts[2] : "0"),
                      std::make_pair(parts.size() > 3 ? parts[3] : "0", ""));
}

}  // namespace

// strtoll stops at the first character that is no digit and saturates on overflow; the checks
// below then narrow the value to 32 bits. "12abc" gives 12, and "3000000000" gives 2147483647.
int32_t decimal(const std::string& text) {
    const long long value = std::strtoll(text.c_str(), nullptr, 10);
    if (value > INT32_MAX)
        return INT32_MAX;
    if (value < INT32_MIN)
        return INT32_MIN;
    return static_cast<int32_t>(value);
}

// Created on the first call and kept until the program exits; callers must not delete the pointer.
gateway_config* gateway_config::instance() {
    static const std::unique_ptr<gateway_config> config = std::make_unique<gateway_config>();
    return config.get();
}

void gateway_config::read_options(int argc, char** argv) {
    int option;
    while ((option = getopt(argc, argv, "c:hsDd:Pr:")) != -1) {
        switch (option) {
            case 'c':
                config_path = optarg;
                break;
            case 'd':
                device = optarg;
                break;
            case 'r':
                rate = decimal(optarg);
                break;
            case 's':
                simulation = true;
                break;
            case 'D':
                dump_requested = true;
                break;
            case 'P':
                one_message_requested = true;
                break;
            case 'h':
                // usage never returns, so this case does not run into the next one.
                usage(0);
            default:
                usage(1);
        }
    }
}

void gateway_config::usage(int status) const {
    std::printf(
        "Usage: %s [-hsDP] {-c config] [-d dev] [-r rate] \n"
        "\t-h\tShow this help\n"
        "\t-s\tStart vexgate simulation\n"
        "\t-c config\tUse this file as config file (default: /etc/fendrel.conf)\n"
        "\t-D\tDump config and terminate\n"
        "\t-P\tGenerate one message and terminate\n"
        "\t-d dev\tUse serial device dev (default: /dev/ttymxc1\n"
        "\t-r rate\tBaud rate for serial device (default: 9600)\n",
        program_name.c_str());
    std::exit(status);
}

bool gateway_config::read_file(const std::string& path) {
    const std::string& file = path.empty() ? config_path : path;
    libconfig reader(file);
    // A missing file and an unreadable section both throw, so a false return means only that
    // "start" was not set to "yes".
    if (!reader.isopen())
        throw std::runtime_error("Cannot read config file " + file);
    if (reader.parse_section("canbus", canbus_key, this) < 0)
        throw std::runtime_error("Cannot read section canbus of " + file);
    return start;
}

int canbus_key(const std::string&, const std::string& key, const std::string& value, void* user) {
    gateway_config& c = *static_cast<gateway_config*>(user);
    if (key == "start") {
        c.start = value == "yes";
    } else if (key == "source") {
        add_source(c, value);
    } else if (key == "nmea") {
        add_format(c, value);
    } else if (key == "messages") {
        add_messages(c, value);
    } else if (key == "polling") {
        c.polling = decimal(value);
    } else if (key == "logging") {
        // Only the exact text "yes" switches a flag on; any other value switches it off.
        c.logging = value == "yes";
    } else if (const size_t cut = key.find('_'); cut != std::string::npos) {
        // Split at the first underscore: "tcp_copier" gives the kind "tcp" and the word "copier".
        // Keys that match nothing are ignored.
        const std::string kind = key.substr(0, cut);
        const std::string what = key.substr(cut + 1);
        if (what == "copier")
            add_copier(c, kind, value);
        else if (what == "target")
            add_target(c, kind, value);
    }
    return 0;
}

void gateway_config::dump() const {
    const std::string stars(37, '*');
    std::ostream& out = std::cerr;
    out << stars << "\nvexgate tool config dump\n" << std::string(37, '-') << "\n";
    out << "config file: " << config_path << "\n";
    out << "myself: " << program_name << "\n";
    out << "Source type: " << source_type << "\n";
    out << "serial port: " << device << "\n";
    out << "baud rate: " << rate << "\n";
    out << "polling: " << polling << "\n";
    out << "start: " << (simulation ? 1 : 0) << "\n";
    out << "messages:\n";
    for (const auto& [interval, name] : messages)
        out << "  " << name << " -> " << interval << "\n";
    out << "formats:\n";
    for (const auto& [name, format] : formats)
        out << "  " << name << " => " << format << "\n";
    out << "targets: \n";
    for (const auto& [key, value] : copiers) {
        // The conditional produces a temporary string, which the const reference keeps alive for
        // the rest of the loop body.
        const std::string& local = value.second.empty() ? "0.0.0.0:0" : value.second;
        out << "  " << key.second << ": " << local << (value.first != 0 ? "<->" : "-->")
            << key.first << "\n";
    }
    out << stars << std::endl;
}

}  // namespace vxg
