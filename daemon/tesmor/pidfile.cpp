/*
 * Claims and releases a pid file so that one running instance can detect another. claim() reads
 * the id already in the file, probes that process and, if none answers, writes its own id. It then
 * sets owned_, which release() checks before it deletes the file.
 */
#include "tesmor/pidfile.h"

#include <fcntl.h>
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// The positive process id in the file, or 0.
int read_pid(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return 0;
    char buf[32] = {};
    const ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0)
        return 0;
    const long pid = std::strtol(buf, nullptr, 10);
    return pid > 0 && pid < 0x7FFFFFFF ? static_cast<int>(pid) : 0;
}

}  // namespace

pidfile::pidfile(const std::string& own_name, const std::string& directory)
    : path_(directory + "/" + own_name + ".pid") {}

int pidfile::claim() {
    const int other = read_pid(path_);
    // Signal 0 delivers nothing and only tests for the process, so a file left behind by a dead
    // one is taken over.
    if (other > 0 && other != getpid() && kill(other, 0) == 0)
        return other;
    const int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        syslog(LOG_ERR, "Cannot write pid file '%s': %m", path_.c_str());
        return -1;
    }
    const std::string text = std::to_string(getpid());
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    if (!written) {
        syslog(LOG_ERR, "Cannot write pid file '%s': %m", path_.c_str());
        unlink(path_.c_str());
        return -1;
    }
    owned_ = true;
    return 0;
}

void pidfile::release() {
    // An instance turned away by claim() must not delete the file of the running one.
    if (owned_)
        unlink(path_.c_str());
    owned_ = false;
}
