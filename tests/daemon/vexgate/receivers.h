// The gateway's outside peers in a test: UDP and TCP receivers on loopback and the GPIO admin
// service as a recording UNIX listener. Each records what arrives on a thread of its own.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Plays the peers that the gateway sends to and records what reaches them. The constructor opens,
// binds and, except for UDP, listens on a socket, so port() can go into a configuration before the
// gateway starts. For the reading kinds a thread in serve() polls that socket and the accepted
// connections and stores each read with its time through record(). The test thread takes copies
// through chunks() or all(), with mutex_ guarding the list. The two never-reading kinds start no
// thread, so data sent to them stays in the kernel.
class Receiver {
  public:
    using clock = std::chrono::steady_clock;
    // One successful recv: a whole datagram for UDP, but an arbitrary piece of the stream for TCP
    // and UNIX, where only the joined bytes are sure to match what was sent.
    struct Chunk {
        clock::time_point at;
        std::string bytes;
    };

    enum Kind { kUdp, kUdpNeverReading, kTcp, kTcpNeverReading, kUnix };

    // Loopback on a free port (port 0) or the given one; kUnix listens at path.
    Receiver(Kind kind, int port = 0, const std::string& path = "") : kind_(kind) {
        if (kind == kUnix) {
            fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un a{};
            a.sun_family = AF_UNIX;
            std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
            // A socket file left at this path would make bind fail, and closing a listener does
            // not remove its file.
            unlink(path.c_str());
            bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
            ::listen(fd_, 4);
        } else {
            const bool udp = kind == kUdp || kind == kUdpNeverReading;
            fd_ = socket(AF_INET, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
            const int on = 1;
            // Lets a new receiver bind the port of one that was closed a moment ago, whose
            // connections may still linger in the kernel.
            setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(static_cast<uint16_t>(port));
            socklen_t size = sizeof a;
            bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
            // With port 0 the kernel picks the port at bind, so the real number has to be read
            // back.
            getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &size);
            port_ = ntohs(a.sin_port);
            if (kind == kTcpNeverReading) {
                // A small window, so that the kernel's buffers soon stop taking the data too.
                const int small = 4096;
                setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
            }
            if (!udp)
                ::listen(fd_, 4);
        }
        if (kind != kTcpNeverReading && kind != kUdpNeverReading)
            thread_ = std::thread([this] { serve(); });
    }

    ~Receiver() {
        // serve() sees the flag within one poll timeout, about 20 ms. The join comes before the
        // closes because the thread still uses these descriptors.
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        for (int c : connections_)
            close(c);
        close(fd_);
    }

    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;

    int port() const { return port_; }

    std::vector<Chunk> chunks() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return chunks_;
    }

    std::string all() const {
        std::string out;
        for (const Chunk& c : chunks())
            out += c.bytes;
        return out;
    }

  private:
    void serve() {
        std::vector<char> buf(65536);
        while (!stop_) {
            // Rebuilt each round, with the main socket at index 0 and the connections behind it.
            // The loop below walks this snapshot, so erasing from connections_ is harmless there,
            // and a connection accepted now is first read in the next round.
            std::vector<pollfd> fds{{fd_, POLLIN, 0}};
            for (int c : connections_)
                fds.push_back({c, POLLIN, 0});
            if (poll(fds.data(), fds.size(), 20) <= 0)
                continue;
            if (fds[0].revents & POLLIN) {
                if (kind_ == kUdp)
                    record(recv(fd_, buf.data(), buf.size(), 0), buf);
                else
                    connections_.push_back(accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC));
            }
            for (size_t i = 1; i < fds.size(); ++i) {
                if (fds[i].revents == 0)
                    continue;
                const ssize_t n = recv(fds[i].fd, buf.data(), buf.size(), 0);
                // 0 means the peer closed and a negative value an error. Either way the connection
                // ends here, and record() ignores such a count.
                if (n <= 0) {
                    close(fds[i].fd);
                    std::erase(connections_, fds[i].fd);
                }
                record(n, buf);
            }
        }
    }

    void record(ssize_t n, const std::vector<char>& buf) {
        if (n <= 0)
            return;
        std::lock_guard<std::mutex> lock(mutex_);
        chunks_.push_back({clock::now(), std::string(buf.data(), static_cast<size_t>(n))});
    }

    Kind kind_;
    int fd_ = -1;
    int port_ = 0;
    // Touched by the thread alone until the destructor has joined it, hence no lock.
    std::vector<int> connections_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<Chunk> chunks_;
    std::thread thread_;
};
