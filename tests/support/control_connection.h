// A plain blocking TCP client of the local control link, as the command-line tool uses it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>

class ControlConnection {
  public:
    static constexpr int kReceiveTimeoutSeconds = 10;

    // An open descriptor; -1 makes every operation fail.
    explicit ControlConnection(int descriptor) : fd_(descriptor) {
        timeval timeout{kReceiveTimeoutSeconds, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }
    explicit ControlConnection(uint16_t port) : ControlConnection(connect_to(port)) {}
    ~ControlConnection() {
        if (fd_ >= 0)
            close(fd_);
    }
    ControlConnection(const ControlConnection&) = delete;
    ControlConnection& operator=(const ControlConnection&) = delete;

    // Connected to 127.0.0.1:port in the calling thread's network namespace; -1 on failure.
    static int connect_to(uint16_t port) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
            return fd;
        if (fd >= 0)
            close(fd);
        return -1;
    }

    bool connected() const { return fd_ >= 0; }

    bool send(const std::string& text) {
        size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = ::send(fd_, text.data() + done, text.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }

    // The next line without its LF; none when the connection ends or times out first.
    std::optional<std::string> readLine() {
        for (;;) {
            const size_t end = pending_.find('\n');
            if (end != std::string::npos) {
                std::string line = pending_.substr(0, end);
                pending_.erase(0, end + 1);
                return line;
            }
            if (!receive())
                return std::nullopt;
        }
    }

    // True when the peer closes (or resets) the connection without sending anything more.
    bool closedWithoutData() {
        if (!pending_.empty())
            return false;
        char byte;
        const ssize_t n = recv(fd_, &byte, 1, 0);
        return n == 0 || (n < 0 && errno == ECONNRESET);
    }

    // True when nothing arrives within the time.
    bool quietFor(int milliseconds) {
        pollfd p{fd_, POLLIN, 0};
        return pending_.empty() && poll(&p, 1, milliseconds) == 0;
    }

  private:
    bool receive() {
        char buffer[4096];
        const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0)
            return false;
        pending_.append(buffer, static_cast<size_t>(n));
        return true;
    }

    int fd_;
    std::string pending_;
};
