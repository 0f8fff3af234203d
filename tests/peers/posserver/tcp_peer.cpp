/*
 * Serves one TCP client at a time from a single thread that polls the listening socket and the
 * client. run accepts, notices requests to stop or close, and calls serve_client, which reads,
 * passes the bytes to the handler and writes what is queued in outgoing_. Only that thread uses
 * client_fd_ until the destructor has joined it. Other threads steer it through atomics and
 * through data guarded by mutex_, and their changes take effect on a later pass of the loop.
 */
#include "tcp_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace {

// Bounds how long an idle loop takes to notice a stop, a close request, a new mode or newly queued
// output.
constexpr int kPollMs = 10;
constexpr size_t kFloodChunk = 4096;
constexpr size_t kSlowReadBytes = 2048;
constexpr useconds_t kSlowPauseUs = 5000;
// Long enough for each byte to reach the client in a read of its own, mostly.
constexpr useconds_t kSplitPauseUs = 2000;

}  // namespace

TcpPeer::TcpPeer(const std::string& host, uint16_t port, int receive_buffer) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    // Lets a fixed port be bound again while old connections on it are still in TIME_WAIT.
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Has to come before listen: accepted sockets inherit the size, and the window scale is
    // settled during the handshake.
    if (receive_buffer > 0)
        setsockopt(listen_fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listen_fd_, 8) != 0)
        throw std::runtime_error("test peer cannot listen on " + host);
    // Reads the address back, because with port 0 the kernel has only now chosen the real one.
    socklen_t length = sizeof addr;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &length);
    port_ = ntohs(addr.sin_port);
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0)
        throw std::runtime_error("test peer pipe");
    // Started last, so that run finds the sockets and the port already set.
    thread_ = std::thread([this] { run(); });
}

TcpPeer::~TcpPeer() {
    // The thread must have ended before the descriptors are closed, or the loop could go on using
    // them.
    stop_ = true;
    thread_.join();
    if (client_fd_ >= 0)
        close(client_fd_);
    close(listen_fd_);
    close(wake_[0]);
    close(wake_[1]);
}

// The handler is later called with mutex_ held, so it must not call methods of this object that
// lock it, such as send_to_client; it returns its answer instead.
void TcpPeer::set_handler(handler h) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(h);
}

// Only queues the bytes for the server thread. Those still unsent when a new client connects are
// discarded.
void TcpPeer::send_to_client(const std::string& bytes) {
    std::lock_guard lock(mutex_);
    outgoing_ += bytes;
}

std::vector<TcpPeer::clock::time_point> TcpPeer::accepts() const {
    std::lock_guard lock(mutex_);
    return accepts_;
}

std::vector<TcpPeer::clock::time_point> TcpPeer::closes() const {
    std::lock_guard lock(mutex_);
    return closes_;
}

// Zero means that the kernel has taken everything, not that the client has read it.
size_t TcpPeer::pending_output() const {
    std::lock_guard lock(mutex_);
    return outgoing_.size();
}

std::string TcpPeer::received() const {
    std::lock_guard lock(mutex_);
    return received_;
}

// Takes mutex_ itself, so callers must not hold it.
void TcpPeer::drop_client() {
    close(client_fd_);
    client_fd_ = -1;
    std::lock_guard lock(mutex_);
    closes_.push_back(clock::now());
}

void TcpPeer::run() {
    while (!stop_) {
        // The exchange uses the request up even when no client is connected, so it cannot hit a
        // later connection.
        if (close_request_.exchange(false) && client_fd_ >= 0)
            drop_client();
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {client_fd_, 0, 0}};
        const mode m = mode_;
        if (client_fd_ >= 0) {
            // Even with no events asked for, poll still reports POLLHUP and POLLERR.
            fds[1].events = m == mode::never_read ? 0 : POLLIN;
            bool has_output;
            {
                std::lock_guard lock(mutex_);
                has_output = !outgoing_.empty();
            }
            // Asked for only when there is something to send; an idle socket is nearly always
            // writable, and poll would return at once on every pass.
            if (m == mode::flood || has_output)
                fds[1].events |= POLLOUT;
        }
        if (poll(fds, client_fd_ >= 0 ? 2 : 1, kPollMs) <= 0)
            continue;
        if (fds[0].revents & POLLIN) {
            const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd >= 0) {
                // One client at a time: a new connection replaces the old one.
                if (client_fd_ >= 0)
                    drop_client();
                const int one = 1;
                // Without this, Nagle's algorithm could merge the single bytes of split writes
                // into larger segments.
                setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                client_fd_ = fd;
                std::lock_guard lock(mutex_);
                accepts_.push_back(clock::now());
                outgoing_.clear();
            }
            // fds[1] still describes the previous client, so its events must not be applied to the
            // new one.
            continue;
        }
        // A client that is never read cannot be found closed through read, so the poll flags have
        // to tell.
        if (client_fd_ >= 0 && (fds[1].revents & (POLLHUP | POLLERR)) &&
            mode_ == mode::never_read) {
            drop_client();
            continue;
        }
        if (client_fd_ >= 0 && fds[1].revents != 0)
            serve_client();
    }
}

void TcpPeer::serve_client() {
    char buf[8192];
    const mode m = mode_;
    const size_t want = m == mode::never_read ? 0 : m == mode::slow ? kSlowReadBytes : sizeof buf;
    // The socket does not block: when poll reported only room for output, this gives -1 and the
    // code goes on to the writing part.
    const ssize_t n = read(client_fd_, buf, want);
    if (m == mode::slow)
        usleep(kSlowPauseUs);
    if (mode_ != mode::never_read) {
        if (n == 0) {
            drop_client();
            return;
        }
        if (n > 0) {
            // One read, not one message: the handler has to join pieces and split frames itself.
            const std::string chunk(buf, static_cast<size_t>(n));
            std::lock_guard lock(mutex_);
            received_ += chunk;
            if (handler_)
                outgoing_ += handler_(chunk);
        }
    }
    if (mode_ == mode::flood) {
        const std::string junk(kFloodChunk, 'Z');
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE
        // that would end the process.
        const ssize_t w = send(client_fd_, junk.data(), junk.size(), MSG_NOSIGNAL);
        if (w > 0)
            flooded_ += static_cast<size_t>(w);
        return;
    }
    std::unique_lock lock(mutex_);
    if (outgoing_.empty())
        return;
    const ssize_t w =
        send(client_fd_, outgoing_.data(), split_writes_ ? 1 : outgoing_.size(), MSG_NOSIGNAL);
    // A short write leaves the rest queued for the next pass, and a failed one leaves everything.
    if (w > 0)
        outgoing_.erase(0, static_cast<size_t>(w));
    // Released before the pause, so that other threads are not held up by it.
    lock.unlock();
    if (split_writes_)
        usleep(kSplitPauseUs);
}
