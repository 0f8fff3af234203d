/*
 * Writes and searches small attribute files and logs failures with the system's reason, so that
 * callers need only the returned bool.
 */
#include "ruvend/sysfs.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

bool sysfs_write(const std::string& path, const std::string& text) {
    // No O_CREAT: an attribute that is missing means the driver is, and that is worth a log line.
    const int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) {
        syslog(LOG_ERR, "Failed to open '%s': %m", path.c_str());
        return false;
    }
    // The text goes out in a single write(), because a sysfs attribute takes one write as one
    // value; only an interrupted call is repeated.
    ssize_t n;
    do
        n = write(fd, text.data(), text.size());
    while (n < 0 && errno == EINTR);
    const bool written = n == static_cast<ssize_t>(text.size());
    if (!written) {
        // A short write sets no errno, so %m would print a stale reason.
        if (n >= 0)
            errno = EIO;
        syslog(LOG_ERR, "Failed to write to '%s': %m", path.c_str());
    }
    close(fd);
    return written;
}

bool sysfs_grep(const std::string& path, std::string& out, const std::string& prefix) {
    std::ifstream in(path);
    if (!in) {
        syslog(LOG_ERR, "Failed to open '%s': %m", path.c_str());
        return false;
    }
    for (std::string line; std::getline(in, line);) {
        if (line.compare(0, prefix.size(), prefix) == 0) {
            out = line;
            return true;
        }
    }
    return false;
}
