// A non-blocking TCP client to one server: connects on demand, queues what cannot be written
// yet, retries after a pause, and publishes received data to its protocol object.
#pragma once

#include <netinet/in.h>
#include <sys/time.h>

#include <cstdint>
#include <deque>
#include <string>

#include "tesmor/log_limiter.h"
#include "tesmor/observer.h"

class tcp_connection : public subject, public observer {
  public:
    enum state_t { CLOSED = 0, SETUP = 1, CONNECTING = 2, CONNECTED = 3, CLOSING = 4 };
    using state_callback = void (*)(int state, const char* name, void* user);

    static constexpr size_t kReadBytes = 1000;
    // Received bytes handled per readiness, so that a flooding server cannot hold the loop.
    static constexpr size_t kMaxReadPerEvent = 16 * 1024;
    // Texts waiting for the server: beyond either bound the oldest are dropped.
    static constexpr size_t kMaxQueued = 64;
    static constexpr size_t kMaxQueuedBytes = 256 * 1024;
    static constexpr int kConnectPollSeconds = 1;
    static constexpr int kClosedLogSeconds = 60;

    // Throws std::runtime_error when the route monitor cannot be created.
    tcp_connection(const std::string& host, uint16_t port, const std::string& source_host,
                   uint16_t source_port);
    ~tcp_connection() override;
    tcp_connection(const tcp_connection&) = delete;
    tcp_connection& operator=(const tcp_connection&) = delete;

    // Queues the text (unless empty or equal to a queued one) and drives the connection.
    void send(const std::string& text);
    void set_state_callback(state_callback callback, void* user);
    std::string describe() const;
    void notify(const message* msg) override;

    int state() const { return state_; }
    size_t queued() const { return queue_.size(); }
    size_t queued_bytes() const { return queued_bytes_; }

  private:
    void step();
    bool setup();
    bool start_connect();
    // 1 connected, 0 still connecting, -1 failed.
    int check_connected();
    // False on a write error that closes the connection.
    bool flush();
    void close_now();
    void enqueue(const std::string& text);
    void set_state(state_t s);
    void on_readable(int fd, void*);
    void on_connect_timer(void*);

    sockaddr_in local_{};
    sockaddr_in remote_{};
    int fd_ = -1;
    state_t state_ = CLOSED;
    timeval last_close_{};
    timeval last_closed_log_{};
    std::deque<std::string> queue_;
    size_t queued_bytes_ = 0;
    // Bytes of the front text written already.
    size_t front_written_ = 0;
    int connect_timer_ = 0;
    state_callback callback_ = nullptr;
    void* callback_user_ = nullptr;
    log_limiter log_;
};
