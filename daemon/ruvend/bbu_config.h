// The battery daemon's settings: command line, the [power] and [switch] sections of the system
// configuration file, and the configuration dump.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

class bbu_config {
  public:
    static constexpr char kDefaultConfig[] = "/etc/fendrel.conf";
    static constexpr int kPorts = 2;

    static bbu_config* instance();

    // Applies the command line; -1 to go on, else the exit status (usage printed).
    int read_options(int argc, char** argv);
    // Reads [power] and [switch]; a missing file leaves the defaults.
    void load();
    // The configuration reader's callback; 0 for every key.
    static int key(const std::string& section, const std::string& key, const std::string& value,
                   void* user);
    void print_dump(FILE* out) const;

    // A device, hook or socket path of the target system, inside the configured root.
    std::string under_root(const std::string& path) const;
    std::string pid_path() const;

    std::string config_path;  // empty: the default under the root
    std::string program_name = "ruvend";
    std::string root = "/";
    bool background = true;
    bool dump = false;
    std::string pid_file;  // empty: /var/run/PROGRAM.pid under the root

    bool bbu_start = false;
    std::string governor = "performance";
    std::string bbu_governor = "powersave";
    unsigned bbu_voltage = 12000;            // mV
    unsigned bbu_regulation_voltage = 4000;  // mV
    bool poe[kPorts] = {false, false};
    bool bbu_disable_poe[kPorts] = {true, true};
    int bbu_voltage_scale = 89;        // percent of bbu_voltage
    int bbu_detection_hysteresis = 9;  // percent added on battery

  private:
    bbu_config() = default;

    std::string config_file() const;
    void usage(FILE* out) const;
    void power_key(const std::string& key, const std::string& value);
    void switch_key(const std::string& key, const std::string& value);
    void read_voltage(const std::string& value);
    void read_regulation_voltage(const std::string& value);
    void read_port_flag(const std::string& key, const std::string& prefix, const std::string& value,
                        bool* flags, bool fallback);
};

// A decimal integer as the C library reads one (leading white space and a sign accepted, reading
// stops at the first other character), saturated instead of overflowing. False when there is no
// digit.
bool read_number(const std::string& text, int64_t& value);
