/*
 * Holds one write-only descriptor from construction to destruction and sends each request as a
 * single write; a device that is not a terminal keeps its mode.
 */
#include "libserial/serial.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

serial::serial(const std::string& device) : device_(device) {
    // Non-blocking: a controller that stops reading must not stop the daemon.
    fd_ = open(device.c_str(), O_WRONLY | O_APPEND | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0)
        throw std::runtime_error("Failed to open '" + device + "': " + strerror(errno));
    termios mode;
    if (isatty(fd_) && tcgetattr(fd_, &mode) == 0) {
        cfmakeraw(&mode);
        tcsetattr(fd_, TCSANOW, &mode);
    }
}

serial::~serial() {
    close(fd_);
}

bool serial::set_poe(int port, bool on) {
    const std::string line = "set_poe " + std::to_string(port) + " " + (on ? "1" : "0") + "\n";
    // Only an interrupted write is repeated. A full buffer or a partial write returns false, with
    // the rest unsent.
    ssize_t n;
    do
        n = write(fd_, line.data(), line.size());
    while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(line.size());
}
