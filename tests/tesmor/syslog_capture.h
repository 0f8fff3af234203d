// Catches the syslog lines of every process of the test's private mount namespace: a fresh /dev
// holding the few device files the daemon needs and a datagram socket at /dev/log.
// Call after enter_private_network().
#pragma once

#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

class SyslogCapture {
  public:
    SyslogCapture() {
        char pattern[] = "/tmp/tesmor-dev-XXXXXX";
        if (mkdtemp(pattern) == nullptr)
            return;
        old_dev_ = pattern;
        if (mount("/dev", old_dev_.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0 ||
            mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") != 0)
            return;
        for (const char* name : {"null", "zero", "urandom", "random"}) {
            const std::string node = std::string("/dev/") + name;
            std::ofstream(node).flush();
            if (mount((old_dev_ + "/" + name).c_str(), node.c_str(), nullptr, MS_BIND, nullptr) !=
                0)
                return;
        }
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "/dev/log");
        if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~SyslogCapture() {
        if (fd_ >= 0)
            close(fd_);
    }
    SyslogCapture(const SyslogCapture&) = delete;
    SyslogCapture& operator=(const SyslogCapture&) = delete;

    bool ready() const { return fd_ >= 0; }

    // Collects lines until one contains text; false when the time runs out first.
    bool wait_for(const std::string& text, int timeout_ms = 15000) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (lines_.find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() >= until)
                return false;
            read_some(20);
        }
        return true;
    }
    // Everything caught so far, one datagram a line.
    const std::string& text() {
        while (read_some(0)) {
        }
        return lines_;
    }

  private:
    bool read_some(int timeout_ms) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0)
            return false;
        char buf[8192];
        const ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n <= 0)
            return false;
        lines_.append(buf, static_cast<size_t>(n));
        lines_ += '\n';
        return true;
    }

    std::string old_dev_;
    int fd_ = -1;
    std::string lines_;
};
