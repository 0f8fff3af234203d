// Settings of the telematics daemon: command line and section [tesmor] of the system
// configuration file. One instance per process.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "framework/destroyer.h"

class tesmor_config {
  public:
    static constexpr char kDefaultPath[] = "/etc/fendrel.conf";
    static constexpr char kSection[] = "tesmor";

    static tesmor_config* instance();
    // Separate instances only for tests; the daemon uses instance().
    tesmor_config() = default;

    // Outcome of the command line: go on, end after the usage that was asked for, or end after
    // the usage because of a bad option or a missing argument.
    enum class command { run, exit, fail };
    command read_command_line(int argc, char** argv);
    void print_usage() const;
    // False when the file cannot be opened.
    bool load_file();
    // The settings as key lines, password left out; for "-D".
    std::string dump() const;

    // Callback of the configuration reader.
    static int on_key(const std::string& section, const std::string& key, const std::string& value,
                      void* user);
    void set_key(const std::string& key, const std::string& value);

    std::string config_path = kDefaultPath;
    std::string own_name = "tesmor";
    std::string ident;
    std::map<std::string, uint16_t> targets;
    std::map<std::string, uint16_t> alarm_targets;
    std::string source_host;
    uint16_t source_port = 0;
    int retry = 5;
    std::string listen_kind;
    std::string listen_host;
    int listen_port = 0;
    int interval = 10;
    bool dump_flag = false;
    std::string username;
    std::string password;  // never logged or dumped
    bool retransmit = false;
    std::string coordinates = "WGS84 microdegrees";
    std::string alarmnet;
    std::string crit;
    std::string sdef;
    int alarm_resend = 10;
    int alarm_timeout = 35;
    int separate_alarm = 30;
    bool start = false;
    bool logging = false;

  private:
    static tesmor_config* inst_;
    static destroyer<tesmor_config> d_;
};

// A decimal integer from the start of text (leading blanks skipped, the rest ignored, no number
// gives 0), held to the int range.
int leading_int(const std::string& text);
