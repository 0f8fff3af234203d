/*
 * Allows one running gateway per program name through a pid file. acquire first looks for a live
 * owner and only then writes its own pid; the destructor removes the file only if acquire opened
 * it for writing.
 */
#include "gatewaylock.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace vxg {

gateway_lock::gateway_lock(const std::string& program_name)
    : program_(program_name), path_(std::string(kDirectory) + "/" + program_name + ".pid") {}

gateway_lock::~gateway_lock() {
    if (owned_)
        unlink(path_.c_str());
}

bool gateway_lock::is_gateway(int pid) const {
    // Signal 0 only tests whether the process exists, and EPERM means it does but belongs to
    // another user. Our own pid, left by an earlier run, does not count as a rival.
    if (pid == getpid() || (kill(pid, 0) != 0 && errno != EPERM))
        return false;
    // A pid of a gateway that is gone may belong to another process by now.
    std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::string argv0;
    std::getline(cmdline, argv0, '\0');
    const size_t slash = argv0.rfind('/');
    return (slash == std::string::npos ? argv0 : argv0.substr(slash + 1)) == program_;
}

int gateway_lock::acquire() {
    std::ifstream in(path_);
    int pid = 0;
    if (in >> pid && pid > 0 && is_gateway(pid))
        return pid;
    const int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return -1;
    owned_ = true;
    const std::string text = std::to_string(getpid());
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return written ? 0 : -1;
}

}  // namespace vxg
