// Reading and writing the attribute files of kernel drivers (sysfs).
#pragma once

#include <string>

// Replaces the file's contents by text (no line end). False, with a log line, on failure.
bool sysfs_write(const std::string& path, const std::string& text);
// Stores in out the first line that begins with prefix. False at end of file without one, and
// with a log line when the file cannot be opened.
bool sysfs_grep(const std::string& path, std::string& out, const std::string& prefix);
