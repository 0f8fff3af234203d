// A TCP echo service on its own threads, for tests that carry connections through the tunnel:
// every connection is echoed until its peer ends it, then half-closed in turn.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

// A listening TCP socket on host:port; -1 when it cannot be had.
inline int listen_tcp(const char* host, uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (inet_pton(AF_INET, host, &a.sin_addr) != 1 ||
        bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || listen(fd, 16) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A connection to host:port; -1 when it cannot be made.
inline int connect_tcp(const char* host, uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (inet_pton(AF_INET, host, &a.sin_addr) != 1 ||
        connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends `bytes` on the connection from a second thread, then ends the sending side, while this
// one reads until the peer ends: what came back.
inline std::string round_trip(int fd, const std::string& bytes) {
    std::thread writer([&] {
        for (size_t done = 0; done < bytes.size();) {
            const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            done += size_t(n);
        }
        shutdown(fd, SHUT_WR);
    });
    std::string received;
    char buffer[65536];
    ssize_t n;
    while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0)
        received.append(buffer, size_t(n));
    writer.join();
    return received;
}

// Takes the listening descriptor; closes it when destroyed.
class EchoService {
  public:
    explicit EchoService(int listener) : listener_(listener) {
        thread_ = std::thread([this] {
            for (;;) {
                const int fd = accept(listener_, nullptr, nullptr);
                if (fd < 0)
                    return;
                ++accepted;
                std::thread([fd] {
                    char buffer[65536];
                    ssize_t n;
                    while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0)
                        for (ssize_t done = 0; done < n;) {
                            const ssize_t w = send(fd, buffer + done, n - done, MSG_NOSIGNAL);
                            if (w <= 0)
                                return (void)::close(fd);
                            done += w;
                        }
                    shutdown(fd, SHUT_WR);
                    ::close(fd);
                }).detach();
            }
        });
    }
    ~EchoService() {
        shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        thread_.join();
    }

    std::atomic<int> accepted{0};

  private:
    int listener_;
    std::thread thread_;
};
