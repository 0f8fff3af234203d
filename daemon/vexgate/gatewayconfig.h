// The gateway's settings: command line and the "canbus" section of the system configuration.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>

namespace vxg {

class gateway_config {
  public:
    static constexpr const char* kDefaultConfigPath = "/etc/fendrel.conf";
    static constexpr const char* kDefaultDevice = "/dev/ttymxc1";
    static constexpr int32_t kDefaultRate = 9600;

    static gateway_config* instance();

    // Exits with 0 for -h, with 1 for an unknown option.
    void read_options(int argc, char** argv);
    [[noreturn]] void usage(int status) const;
    // Reads the section "canbus"; returns the start flag. An empty path reads config_path.
    // Throws std::runtime_error when the file cannot be read.
    bool read_file(const std::string& path);
    void dump() const;

    bool start = false;
    std::string config_path = kDefaultConfigPath;
    std::string program_name;
    std::string source_type;
    std::string device = kDefaultDevice;
    int32_t rate = kDefaultRate;
    int32_t polling = -1;
    bool simulation = false;
    // Interval in seconds -> attribute name.
    std::multimap<int32_t, std::string> messages;
    bool logging = false;
    // Forwarder name -> format.
    std::multimap<std::string, std::string> formats;
    // (remote, protocol) -> (direction flag, local).
    std::multimap<std::pair<std::string, std::string>, std::pair<int32_t, std::string>> copiers;
    // (path, maximum size) -> (keep count, unused).
    std::map<std::pair<std::string, std::string>, std::pair<std::string, std::string>> targets;
    bool dump_requested = false;
    bool one_message_requested = false;
};

// The decimal number at the start of text, 0 when there is none.
int32_t decimal(const std::string& text);

// The configuration file's key callback; always 0.
int canbus_key(const std::string& section, const std::string& key, const std::string& value,
               void* user);

}  // namespace vxg
