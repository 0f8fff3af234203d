// A UNIX stream listener that records what consoles send and answers as its script says: replies
// after the first data (each after its delay), an echo of every chunk, a flood that never ends,
// and closing after the replies or staying open.
#pragma once

#include <fcntl.h>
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
#include <utility>
#include <vector>

// Plays a scripted service on a UNIX socket and keeps what its clients send. The constructor binds
// the path and starts one thread, which accepts a client, runs talk() with it until the script or
// the destructor ends it, and then takes the next. Received bytes go into one string shared with
// the test thread under mutex_, joined over all connections. The script is fixed at construction
// and decides whether a client is echoed, answered, flooded, ignored or closed.
struct ListenerScript {
    std::vector<std::pair<int, std::string>> replies;  // (delay in ms, text) after the first data
    bool echo = false;                                 // "got " + chunk + "\n" for every chunk
    bool flood = false;                                // writes without end once data came
    bool close_after = true;                           // closes once the replies are out
    bool never_read = false;                           // accepts and then reads nothing
};

class RecordingListener {
  public:
    // How long a client must have been silent before close_after takes effect; this gives input
    // sent in several pieces time to arrive in full.
    static constexpr int kQuietMs = 150;

    RecordingListener(const std::string& path, ListenerScript script)
        : path_(path), script_(std::move(script)) {
        // bind fails when the path already exists, even if it is only a socket left by an earlier
        // run.
        unlink(path.c_str());
        sock_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        ok_ = bind(sock_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
              listen(sock_, 5) == 0;
        // Started last, because serve() uses the socket and the script at once.
        thread_ = std::thread([this] { serve(); });
    }
    ~RecordingListener() {
        // The thread must be joined before the socket is closed, since serve() still polls it; its
        // short poll times let it notice stop_ soon.
        stop_ = true;
        thread_.join();
        close(sock_);
        unlink(path_.c_str());
    }
    RecordingListener(const RecordingListener&) = delete;
    RecordingListener& operator=(const RecordingListener&) = delete;

    bool ok() const { return ok_; }
    int connections() const { return connections_; }
    // Returns a copy made under the lock, so the caller can search it while the thread appends
    // more.
    std::string received() {
        std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }
    // Waits until text has been received; false when the time runs out first.
    bool wait_for(const std::string& text, int timeout_ms = 10000) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (received().find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() >= until)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

  private:
    void serve() {
        while (!stop_) {
            pollfd p{sock_, POLLIN, 0};
            if (poll(&p, 1, 50) != 1)
                continue;
            const int client = accept4(sock_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                continue;
            ++connections_;
            talk(client);
            close(client);
        }
    }

    void talk(int client) {
        // Holds the connection open without reading until the destructor sets stop_, so the
        // client's sends pile up in the socket buffers.
        while (script_.never_read && !stop_)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        bool replied = false;
        auto quiet_since = std::chrono::steady_clock::now();
        while (!stop_) {
            pollfd p{client, POLLIN, 0};
            if (poll(&p, 1, 20) == 1) {
                char buf[4096];
                const ssize_t n = recv(client, buf, sizeof buf, MSG_DONTWAIT);
                if (n <= 0)
                    return;
                const std::string chunk(buf, static_cast<size_t>(n));
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    received_ += chunk;
                }
                quiet_since = std::chrono::steady_clock::now();
                if (script_.echo)
                    put(client, "got " + chunk + "\n");
            }
            // The replies go out once per connection, and the delays add up: 1200, 300 and 900
            // send at about 1200, 1500 and 2400 ms.
            if (!received().empty() && !replied) {
                replied = true;
                for (const auto& [delay, text] : script_.replies) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
                    put(client, text);
                }
            }
            // Leaves the loop when a send fails or falls short, such as after the client has gone.
            while (script_.flood && replied && !stop_ && put(client, std::string(4096, 'F'))) {
            }
            // Silence is counted from the last received chunk, not from the last reply.
            if (replied && script_.close_after &&
                std::chrono::steady_clock::now() - quiet_since >
                    std::chrono::milliseconds(kQuietMs))
                return;
        }
    }

    // MSG_NOSIGNAL turns a vanished client into a false result instead of a SIGPIPE that would end
    // the test program.
    static bool put(int client, const std::string& text) {
        return send(client, text.data(), text.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(text.size());
    }

    std::string path_;
    ListenerScript script_;
    int sock_ = -1;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::mutex mutex_;
    std::string received_;
    std::thread thread_;
};
