// The local NMEA feed as the daemon sees it: a thread that connects to the feed listener and
// sends a position (RMC and GGA) at a steady pace, and alarm sentences on request.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "nmea_text.h"

// Connects to the loopback port, trying again until the daemon listens, then writes one RMC and
// GGA pair per pace. The test thread hands over alarm text through extra_ under the mutex, and the
// next write carries it. Destruction sets stop_ and joins, so it can take about one pace.
class FeedPeer {
  public:
    static constexpr auto kPace = std::chrono::milliseconds(250);

    explicit FeedPeer(uint16_t port) : thread_([this, port] { run(port); }) {}
    ~FeedPeer() {
        stop_ = true;
        thread_.join();
    }
    FeedPeer(const FeedPeer&) = delete;
    FeedPeer& operator=(const FeedPeer&) = delete;

    void alarm(const std::string& fields) {
        std::lock_guard lock(mutex_);
        extra_ += nmea_sentence("GPTXT,ALARM," + fields);
    }
    bool connected() const { return connected_; }

  private:
    void run(uint16_t port) {
        int fd = -1;
        while (!stop_) {
            if (fd < 0) {
                fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_in addr{};
                addr.sin_family = AF_INET;
                addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                addr.sin_port = htons(port);
                if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
                    // A refused socket is closed and replaced, so the peer may be created before
                    // the listener is up.
                    close(fd);
                    fd = -1;
                    std::this_thread::sleep_for(kPace);
                    continue;
                }
                connected_ = true;
            }
            std::string text = rmc() + gga();
            {
                // The lock covers just the hand-over, so alarm() does not wait for the send or the
                // sleep.
                std::lock_guard lock(mutex_);
                text += extra_;
                extra_.clear();
            }
            send(fd, text.data(), text.size(), MSG_NOSIGNAL);
            std::this_thread::sleep_for(kPace);
        }
        if (fd >= 0)
            close(fd);
    }

    std::atomic<bool> stop_{false};
    std::atomic<bool> connected_{false};
    std::mutex mutex_;
    std::string extra_;
    // Declared last because members are built in order: run() uses the flags, the mutex and extra_
    // at once.
    std::thread thread_;
};
