// Finds the process that holds a device as its standard input, by walking /proc.
#pragma once

#include <regex>
#include <string>

#include "ledconsole/ledconsole_export.h"

class led_console {
  public:
    LCS_EXPORT explicit led_console(const std::string& device);
    LCS_EXPORT ~led_console();

    // "/proc/PID/fd/0" of the first process whose standard input is the device, or "". Throws
    // std::filesystem::filesystem_error when /proc or an fd directory cannot be read.
    LCS_EXPORT std::string find();
    // The PID of such a path, or "" when it has fewer than three words.
    LCS_EXPORT std::string getpid(const std::string& path);
    // The process name from /proc/PID/status, or "".
    LCS_EXPORT std::string getname(const std::string& pid);
    // find, getpid, getname; "" at any failure.
    LCS_EXPORT std::string status();

  private:
    // Throws on errors other than the process having ended meanwhile.
    bool holds_device(const std::string& fd_dir);

    std::string device_;
    std::string proc_ = "/proc/";
    std::regex pattern_;
};
