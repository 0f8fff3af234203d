// A TCP socket of the feed side: a listener, or one accepted connection with its input buffer.
#pragma once

#include <cstddef>
#include <string>

class sockets {
  public:
    static constexpr int kBacklog = 5;
    static constexpr size_t kReadBytes = 1024;

    sockets() = default;
    sockets(const std::string& host, int port) : host_(host), port_(port) {}
    explicit sockets(int fd) : fd_(fd) {}
    virtual ~sockets() { sockets::close(); }
    sockets(const sockets&) = delete;
    sockets& operator=(const sockets&) = delete;

    virtual void close();
    virtual void accept_client() {}
    virtual void handle_input() { input_.clear(); }

    // 0, or -1 when the listener could not be opened (logged).
    int open_listener();
    // One read per readiness, so that a peer that keeps streaming cannot hold the loop.
    void on_readable(int fd, void*);
    void on_accept(int fd, void*);

    int fd() const { return fd_; }
    bool is_open() const { return fd_ > 0; }

  protected:
    // Watches the descriptor of an accepted connection for input.
    void watch();
    std::string input_;

  private:
    void create();
    void bind_local();
    void start_listening();

    int fd_ = -1;
    std::string host_;
    int port_ = 0;
    bool listening_ = false;
};
