// Catches the syslog lines of every process of the test's private mount namespace: a fresh /dev
// holding the few device files the daemon needs and a datagram socket at /dev/log, drained by a
// thread of its own (the kernel queues only a few datagrams, and a full queue blocks the
// sender). Create after enter_private_network().
#pragma once

#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

class SyslogCapture {
  public:
    SyslogCapture() {
        char pattern[] = "/tmp/tesmor-dev-XXXXXX";
        if (mkdtemp(pattern) == nullptr)
            return;
        const std::string old_dev = pattern;
        if (mount("/dev", old_dev.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0 ||
            mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") != 0)
            return;
        for (const char* name : {"null", "zero", "urandom", "random"}) {
            const std::string node = std::string("/dev/") + name;
            std::ofstream(node).flush();
            if (mount((old_dev + "/" + name).c_str(), node.c_str(), nullptr, MS_BIND, nullptr) != 0)
                return;
        }
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "/dev/log");
        if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            close(fd_);
            fd_ = -1;
            return;
        }
        reader_ = std::thread([this] { drain(); });
    }
    ~SyslogCapture() {
        stop_ = true;
        if (reader_.joinable())
            reader_.join();
        if (fd_ >= 0)
            close(fd_);
    }
    SyslogCapture(const SyslogCapture&) = delete;
    SyslogCapture& operator=(const SyslogCapture&) = delete;

    bool ready() const { return fd_ >= 0; }

    // Waits until a line contains text; false when the time runs out first.
    bool wait_for(const std::string& text, int timeout_ms = 15000) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (this->text().find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() >= until)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }
    // Everything caught so far, one datagram a line.
    std::string text() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }

  private:
    void drain() {
        char buf[8192];
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0)
                continue;
            const ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n <= 0)
                continue;
            std::lock_guard lock(mutex_);
            lines_.append(buf, static_cast<size_t>(n));
            lines_ += '\n';
        }
    }

    int fd_ = -1;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::string lines_;
    std::thread reader_;
};
