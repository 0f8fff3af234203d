// A loopback TCP server on a thread, standing in for a position server or an alarm receiver:
// it records each connection and what arrives on it, and can behave badly on request (never
// read, flood the client with replies, close connections). Protocol answers are given by a
// handler that the test installs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class TcpPeer {
  public:
    using clock = std::chrono::steady_clock;
    // Called on the server thread with the bytes of one read; returns the bytes to answer.
    using handler = std::function<std::string(const std::string& chunk)>;

    // slow: reads 2 KiB at most every 5 ms, so that the client's writes come back short.
    enum class mode { normal, never_read, flood, slow };

    // Listens on host:port; port 0 picks a free one. A receive buffer size above 0 keeps the
    // TCP window small, so that a peer that never reads pushes back soon.
    explicit TcpPeer(const std::string& host = "127.0.0.1", uint16_t port = 0,
                     int receive_buffer = 0);
    ~TcpPeer();
    TcpPeer(const TcpPeer&) = delete;
    TcpPeer& operator=(const TcpPeer&) = delete;

    uint16_t port() const { return port_; }
    void set_mode(mode m) { mode_ = m; }
    void set_handler(handler h);
    // Writes answers one byte at a time, each pushed out on its own.
    void set_split_writes(bool on) { split_writes_ = on; }
    // Closes the current client connection from the server's side.
    void close_client() { close_request_ = true; }
    // Sends bytes to the current client.
    void send_to_client(const std::string& bytes);

    std::vector<clock::time_point> accepts() const;
    std::vector<clock::time_point> closes() const;
    // Everything received over all connections.
    std::string received() const;
    size_t flooded_bytes() const { return flooded_; }
    // Bytes given to send_to_client or by the handler and not yet written.
    size_t pending_output() const;

  private:
    void run();
    void serve_client();
    void drop_client();

    int listen_fd_ = -1;
    int client_fd_ = -1;
    int wake_[2] = {-1, -1};
    uint16_t port_ = 0;
    std::atomic<mode> mode_{mode::normal};
    std::atomic<bool> stop_{false};
    std::atomic<bool> close_request_{false};
    std::atomic<bool> split_writes_{false};
    std::atomic<size_t> flooded_{0};
    mutable std::mutex mutex_;
    handler handler_;
    std::string outgoing_;
    std::vector<clock::time_point> accepts_;
    std::vector<clock::time_point> closes_;
    std::string received_;
    std::thread thread_;
};
