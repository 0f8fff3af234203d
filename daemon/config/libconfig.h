// Reader of the system configuration file shared by the device daemons: [section] headers,
// "key = value" lines, a [variables] section whose {{NAME}} groups are substituted everywhere and
// whose {{run:NAME}} groups take the first output line of a shell command.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "config/konf_export.h"

class KONF_EXPORT libconfig {
  public:
    // Called once per key line; 0 or 1 go on, above 1 prints "Unknown config option: " and the
    // key, below 0 ends the walk with that result.
    using callback_fn = int (*)(const std::string& section, const std::string& key,
                                const std::string& value, void* user);

    // Replacements of {{NAME}} groups per value, so that a variable naming itself ends.
    static constexpr int kMaxExpansions = 100;
    // Longest value that substitution may build: definitions that each double the one before
    // would otherwise exhaust the memory within a few dozen lines.
    static constexpr size_t kMaxValueBytes = 64 * 1024;
    // Longest file that is read, and the most that the values of one walk may add up to after
    // substitution: values each within kMaxValueBytes could still sum to gigabytes.
    static constexpr size_t kMaxFileBytes = 1024 * 1024;
    static constexpr size_t kMaxExpandedBytes = 4 * 1024 * 1024;

    explicit libconfig(const std::string& path);
    libconfig();
    ~libconfig();
    libconfig(const libconfig&) = delete;
    libconfig& operator=(const libconfig&) = delete;

    // Opens the path and reads [variables]; failures show in isopen(). Only a regular file of at
    // most kMaxFileBytes is taken, and one whose [variables] exceed kMaxExpandedBytes is refused.
    void open();
    bool isopen() const;
    // Walks every occurrence of the section; returns 0, a negative callback result, or -1 when
    // the file could not be read again or the values reached kMaxExpandedBytes (logged).
    int parse_section(const std::string& section, callback_fn callback, void* user);
    // The value of the key's last line in the section, "" when absent.
    std::string get_attribute(const std::string& section, const std::string& key, void*);

    void read_vars();
    void add_key(const std::string& name, const std::string& value);
    // Replaces {{run:NAME}} groups by the first output line of the command in variable NAME.
    void insert_cmds(std::string& value);
    // Replaces {{NAME}} groups, innermost first; false when kMaxExpansions or kMaxValueBytes was
    // reached.
    bool insert_keys(std::string& value);
    static std::string call_cmd(const std::string& command);
    // Removes leading and trailing blanks; a text of blanks only stays as it is.
    static void skipwhite(std::string& text);

    // Markers for later substitutions; [variables] was read with the markers of construction.
    void setstart(const std::string& marker);
    void setend(const std::string& marker);
    std::string getstart() const;
    std::string getend() const;

  private:
    void close_file();
    bool read_lines(std::vector<std::string>& lines);

    std::string path_;
    int file_ = -1;
    std::string start_ = "{{";
    std::string end_ = "}}";
    std::map<std::string, std::string> variables_;
    std::string wanted_key_;
    std::string found_value_;
};
