/*
 * Drives one outgoing TCP connection from closed through connecting to connected and back. send()
 * queues a text and calls step(), which moves as far as it can without waiting; the connect timer,
 * the end of the stream and route changes call send() with an empty text just to run the same
 * step. flush() writes the queue in order, and close_now() returns to CLOSED but keeps the queued
 * texts for the next connection. on_readable() publishes received data to the attached observers.
 */
#include "tesmor/tcp_connection.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "framework/kmr_daemon.h"
#include "tesmor/message.h"
#include "tesmor/route_monitor.h"
#include "tesmor/tesmor_config.h"

namespace {

// Indexed by state_t, so the order must match the enum.
const char* const kStateNames[] = {"CLOSED", "SETUP", "CONNECTING", "CONNECTED", "CLOSING"};

// An empty host or port 0 leaves zeros, which for a local address lets the kernel choose. The host
// must be a numeric IPv4 address, since inet_addr() resolves no names.
sockaddr_in make_address(const std::string& host, uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    if (!host.empty())
        addr.sin_addr.s_addr = inet_addr(host.c_str());
    if (port > 0)
        addr.sin_port = htons(port);
    return addr;
}

std::string address_text(const sockaddr_in& addr) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(addr.sin_port));
}

time_t now_seconds() {
    timeval now;
    gettimeofday(&now, nullptr);
    return now.tv_sec;
}

}  // namespace

tcp_connection::tcp_connection(const std::string& host, uint16_t port,
                               const std::string& source_host, uint16_t source_port)
    : local_(make_address(source_host, source_port)), remote_(make_address(host, port)) {
    route_monitor::instance()->add(this);
}

tcp_connection::~tcp_connection() {
    // The monitor keeps a bare pointer and would otherwise notify a destroyed object.
    route_monitor::instance()->remove(this);
    if (connect_timer_ != 0)
        kmr()->timer.delete_timer(static_cast<unsigned>(connect_timer_));
    if (fd_ > 0) {
        kmr()->fd.remove_fd(fd_);
        close(fd_);
    }
}

void tcp_connection::set_state_callback(state_callback callback, void* user) {
    callback_ = callback;
    callback_user_ = user;
}

std::string tcp_connection::describe() const {
    return "tcp:" + address_text(local_) + " -> " + address_text(remote_);
}

void tcp_connection::set_state(state_t s) {
    state_ = s;
    if (callback_ != nullptr)
        callback_(s, kStateNames[s], callback_user_);
}

void tcp_connection::send(const std::string& text) {
    if (!text.empty())
        enqueue(text);
    step();
}

void tcp_connection::enqueue(const std::string& text) {
    if (std::find(queue_.begin(), queue_.end(), text) != queue_.end())
        return;
    queue_.push_back(text);
    queued_bytes_ += text.size();
    // The front text may be partly written: dropping it would corrupt the stream.
    while (queue_.size() > 1 && (queue_.size() > kMaxQueued || queued_bytes_ > kMaxQueuedBytes)) {
        // A partly written front is passed over and the next oldest text goes instead. With 65
        // texts queued, index 0 is dropped if the front is untouched, index 1 if it has begun.
        const size_t drop = front_written_ > 0 ? 1 : 0;
        // The newest text stays. With two queued and the first partly written, drop is 1 and not
        // less than 2 - 1, so both remain even above the byte bound.
        if (drop >= queue_.size() - 1)
            break;
        log_.log(LOG_WARNING, "%s: send queue full, dropping a text of %zu bytes",
                 describe().c_str(), queue_[drop].size());
        queued_bytes_ -= queue_[drop].size();
        queue_.erase(queue_.begin() + static_cast<long>(drop));
    }
}

void tcp_connection::step() {
    switch (state_) {
        case CLOSED:
            // Failed attempts stamp last_close_ too, so the pause also covers them. With retry 10
            // and a close at 100, sends up to 109 only queue and one at 110 reconnects. No timer
            // runs in this state: a later send() has to bring the retry.
            if (now_seconds() - last_close_.tv_sec < tesmor_config::instance()->retry)
                return;
            if (!setup())
                return;
            [[fallthrough]];
        case SETUP:
            if (!start_connect())
                return;
            [[fallthrough]];
        case CONNECTING: {
            const int connected = check_connected();
            if (connected == 0)
                return;
            if (connected < 0)
                break;
            set_state(CONNECTED);
            if (kmr()->fd.add_fd(fd_, KMRF<tcp_connection, &tcp_connection::on_readable>, nullptr,
                                 this) != 0) {
                syslog(LOG_ERR, "%s: cannot watch descriptor %d", describe().c_str(), fd_);
                break;
            }
            [[fallthrough]];
        }
        case CONNECTED:
            if (flush())
                return;
            break;
        case CLOSING:
            break;
    }
    // Each break above ends here: a failed connect, an unwatchable descriptor, a write error or a
    // requested close.
    close_now();
}

bool tcp_connection::setup() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        syslog(LOG_ERR, "%s: socket(): %m", describe().c_str());
        fd_ = -1;
        gettimeofday(&last_close_, nullptr);
        return false;
    }
    const int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd_, reinterpret_cast<const sockaddr*>(&local_), sizeof local_) != 0) {
        syslog(LOG_ERR, "%s: bind(): %m", describe().c_str());
        close(fd_);
        fd_ = -1;
        gettimeofday(&last_close_, nullptr);
        return false;
    }
    set_state(SETUP);
    return true;
}

bool tcp_connection::start_connect() {
    // EINPROGRESS is the usual result on a non-blocking socket; check_connected() learns the
    // outcome later.
    if (connect(fd_, reinterpret_cast<const sockaddr*>(&remote_), sizeof remote_) != 0 &&
        errno != EINPROGRESS) {
        close(fd_);
        fd_ = -1;
        gettimeofday(&last_close_, nullptr);
        state_ = CLOSED;
        return false;
    }
    set_state(CONNECTING);
    return true;
}

int tcp_connection::check_connected() {
    // poll() rather than select(): no limit on the descriptor's number.
    pollfd writable{fd_, POLLOUT, 0};
    const int ready = poll(&writable, 1, 0);
    if (ready < 0)
        return 0;
    if (ready == 0) {
        // One chain of polls per connect, however often the protocol sends meanwhile.
        if (connect_timer_ == 0)
            connect_timer_ = kmr()->timer.create_timer(
                kConnectPollSeconds, 0, KMRT<tcp_connection, &tcp_connection::on_connect_timer>,
                nullptr, this);
        return 0;
    }
    int error = 0;
    socklen_t length = sizeof error;
    // A failed connect makes the socket writable too, so SO_ERROR has to tell success from
    // failure.
    if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
        syslog(LOG_INFO, "%s: connect failed: %s", describe().c_str(), std::strerror(error));
        return -1;
    }
    return 1;
}

void tcp_connection::on_connect_timer(void*) {
    // The timer has fired; clearing its id lets check_connected() start another if the connect is
    // still pending.
    connect_timer_ = 0;
    send("");
}

bool tcp_connection::flush() {
    while (!queue_.empty()) {
        const std::string& text = queue_.front();
        const ssize_t n = write(fd_, text.data() + front_written_, text.size() - front_written_);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                return true;
            syslog(LOG_INFO, "%s: write failed: %m", describe().c_str());
            return false;
        }
        front_written_ += static_cast<size_t>(n);
        // After a short write the rest stays at the front until a later step() resumes at
        // front_written_.
        if (front_written_ < text.size())
            return true;
        // Must precede pop_front(), which destroys the string that text refers to.
        queued_bytes_ -= text.size();
        queue_.pop_front();
        front_written_ = 0;
    }
    return true;
}

void tcp_connection::close_now() {
    if (connect_timer_ != 0) {
        kmr()->timer.delete_timer(static_cast<unsigned>(connect_timer_));
        connect_timer_ = 0;
    }
    if (fd_ > 0) {
        kmr()->fd.remove_fd(fd_);
        close(fd_);
    }
    fd_ = -1;
    // A text cut off mid-way goes again whole on the next connection.
    front_written_ = 0;
    gettimeofday(&last_close_, nullptr);
    // Comes last so that a callback which sends again meets a fully reset connection.
    set_state(CLOSED);
}

void tcp_connection::on_readable(int, void*) {
    std::string collected;
    size_t total = 0;
    bool ended = false;
    char buf[kReadBytes];
    // The bound is checked before each read: 16 full reads of 1000 bytes give 16000, below 16384,
    // so a 17th follows and ends the loop.
    while (total < kMaxReadPerEvent) {
        const ssize_t n = read(fd_, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        if (n < 1) {
            ended = true;
            break;
        }
        // Keeps the bytes before the first NUL of each read, while total counts all bytes read.
        collected.append(buf, strnlen(buf, static_cast<size_t>(n)));
        total += static_cast<size_t>(n);
    }
    if (total > 0) {
        tesmormsg msg;
        msg.set_text(collected);
        publish(&msg);
        // The protocol object may have closed the connection meanwhile.
        if (!ended || state_ != CONNECTED)
            return;
    }
    if (!ended)
        return;
    state_ = CLOSING;
    timeval now;
    gettimeofday(&now, nullptr);
    if (now.tv_sec - last_closed_log_.tv_sec > kClosedLogSeconds) {
        syslog(LOG_INFO, "TCP connection closed\n");
        last_closed_log_ = now;
    }
    set_state(CLOSING);
    send("");
}

void tcp_connection::notify(const message*) {
    syslog(LOG_INFO, "Routing table changed, restarting connection\n");
    // Without a connection there is nothing to restart. Otherwise the empty send below runs
    // close_now(), and queued texts wait for a new connection after the retry pause.
    if (state_ == CLOSED)
        return;
    set_state(CLOSING);
    send("");
}
