/*
 * Copies the text of each message to one IPv4 receiver over TCP or UDP. update() opens the socket
 * when needed; UDP texts then go out directly as single datagrams, while TCP texts are appended to
 * queue_. flush() empties that queue as far as the kernel accepts it and is called from update(),
 * tick() and drain(). Connecting does not block: connecting_ stays set until connected() has seen
 * the outcome. A failure closes the socket, and next_attempt_ holds back the next try.
 */
#include "copier.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "framework/kmr_daemon.h"

namespace vxg {
namespace {

// Takes numeric addresses only and resolves no host names.
sockaddr_in ipv4(const std::string& address, int32_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1)
        throw std::runtime_error("not an IPv4 address: '" + address + "'");
    return a;
}

// MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE would
// by default end the process.
constexpr int kSendFlags = MSG_DONTWAIT | MSG_NOSIGNAL;

}  // namespace

copier::copier() {
    remote_text_ = remote_address_ + ":" + std::to_string(remote_port_);
    timer_ = kmr()->timer.create_timer(kTickSeconds, kTickSeconds, KMRT<copier, &copier::tick>,
                                       nullptr, this);
}

copier::~copier() {
    kmr()->timer.delete_timer(static_cast<unsigned>(timer_));
    copier::close();
}

void copier::set_remote(const std::string& address, int32_t port) {
    // Called only for its check: a bad address throws before a member has changed. A port of 0 or
    // less keeps the current one.
    ipv4(address, 0);
    remote_address_ = address;
    if (port > 0)
        remote_port_ = port;
    remote_text_ = remote_address_ + ":" + std::to_string(remote_port_);
}

void copier::set_local(const std::string& address, int32_t port) {
    // An empty address is allowed and means that open() does not bind.
    if (!address.empty())
        ipv4(address, 0);
    local_address_ = address;
    if (port > 0)
        local_port_ = port;
}

void copier::set_protocol(const std::string& protocol) {
    // Other names leave the current type as it is.
    if (protocol == "tcp")
        type_ = kStream;
    else if (protocol == "udp")
        type_ = kDatagram;
}

void copier::open() {
    const int kind = type_ == kStream ? SOCK_STREAM : SOCK_DGRAM;
    fd = ::socket(AF_INET, kind | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error(std::string("cannot create socket: ") + std::strerror(errno));
    try {
        if (!local_address_.empty()) {
            const sockaddr_in local = ipv4(local_address_, local_port_);
            if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
                throw std::runtime_error("cannot bind to " + local_address_ + ":" +
                                         std::to_string(local_port_) + ": " + std::strerror(errno));
        }
        const sockaddr_in remote = ipv4(remote_address_, remote_port_);
        // A non-blocking TCP connect normally reports EINPROGRESS, which is no failure yet. For
        // UDP the call just fixes the peer address.
        if (connect(fd, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0 &&
            errno != EINPROGRESS)
            throw std::runtime_error("cannot connect to " + remote_text_ + ": " +
                                     std::strerror(errno));
    } catch (const std::exception&) {
        ::close(fd);
        // Reset before the exception goes on, so that update() sees a closed copier and tries
        // again later.
        fd = -1;
        throw;
    }
    // Set even if the connect finished at once; connected() settles it on the first flush.
    connecting_ = type_ == kStream;
    // A TCP receiver that closes is seen by reading; UDP errors are not worth a reconnect.
    if (type_ == kStream)
        listen();
}

void copier::close() {
    if (fd <= 0)
        return;
    kmr()->fd.remove_fd(fd);
    ::close(fd);
    fd = -1;
    connecting_ = false;
    // The rest of a frame that was cut short must not start the next connection.
    queue_.clear();
}

void copier::on_lost() {
    queue_.clear();
    next_attempt_ = std::chrono::steady_clock::now() + std::chrono::seconds(kReconnectDelaySeconds);
}

void copier::try_open() {
    if (std::chrono::steady_clock::now() < next_attempt_)
        return;
    try {
        open();
    } catch (const std::exception& e) {
        if (open_failed_.occur())
            std::printf("Copier %s: %s, retrying every %d s\n", remote_text_.c_str(), e.what(),
                        kReconnectDelaySeconds);
        next_attempt_ =
            std::chrono::steady_clock::now() + std::chrono::seconds(kReconnectDelaySeconds);
    }
}

// While connecting, the socket turns writable once the attempt has ended, whether it succeeded or
// not, and SO_ERROR tells which. The zero timeout keeps this from blocking. A failed attempt is
// closed here and the next one delayed.
bool copier::connected() {
    if (!connecting_)
        return fd > 0;
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 0) <= 0)
        return false;
    int error = 0;
    socklen_t size = sizeof error;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
    if (error != 0) {
        if (open_failed_.occur())
            std::printf("Copier %s: cannot connect: %s, retrying every %d s\n",
                        remote_text_.c_str(), std::strerror(error), kReconnectDelaySeconds);
        close();
        on_lost();
        return false;
    }
    connecting_ = false;
    open_failed_.clear();
    return true;
}

void copier::drop(const char* why) {
    if (dropping_.occur())
        std::printf("Copier %s: %s, dropping frames\n", remote_text_.c_str(), why);
}

void copier::update(message* msg) {
    if (msg->text.empty())
        return;
    if (fd < 0)
        try_open();
    if (fd < 0)
        return;
    if (type_ == kDatagram) {
        send_datagram(msg->text);
        return;
    }
    // The limit applies to whole messages: one that does not fit is left out entirely, so the
    // stream is never cut inside a frame.
    if (queue_.size() + msg->text.size() > kMaxQueuedBytes) {
        drop("receiver is not taking data");
        return;
    }
    // During a connection attempt the text just waits in the queue, since flush() returns until
    // connected() is true.
    queue_ += msg->text;
    flush();
}

void copier::send_datagram(const std::string& text) {
    if (::send(fd, text.data(), text.size(), kSendFlags) >= 0) {
        // A datagram that was accepted ends both fault episodes, as UDP never passes through
        // connected() or flush().
        dropping_.clear();
        open_failed_.clear();
        return;
    }
    // A missing receiver answers with ICMP; the datagrams go on when it comes back.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS)
        drop("send buffer full");
}

void copier::flush() {
    if (!connected())
        return;
    while (!queue_.empty()) {
        const ssize_t n = ::send(fd, queue_.data(), queue_.size(), kSendFlags);
        if (n > 0) {
            // The kernel may take only part: of 1000 queued bytes with 600 taken, the last 400
            // stay for the next round.
            queue_.erase(0, static_cast<size_t>(n));
            continue;
        }
        // The rest stays queued and goes out with a later tick or message.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        std::printf("Copier %s: receiver went away (%s), reconnecting\n", remote_text_.c_str(),
                    std::strerror(errno));
        // close() empties the queue but sets no delay, so on_lost() has to follow.
        close();
        on_lost();
        return;
    }
    // Reached only with an empty queue, so a dropping episode ends when everything has gone out.
    dropping_.clear();
}

// Moves queued bytes and a pending connect along when no new message arrives. A closed socket is
// not reopened here; that waits for the next update().
void copier::tick(void*) {
    if (fd > 0 && type_ == kStream)
        flush();
}

}  // namespace vxg

namespace vxg {

// Pushes out queued bytes without relying on the timer, waiting in poll until the socket is
// writable. It stops early when the queue is empty or when flush() has closed a failed connection.
void copier::drain(std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (fd > 0 && !queue_.empty() && std::chrono::steady_clock::now() < until) {
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, static_cast<int>(timeout.count()));
        flush();
    }
}

}  // namespace vxg
