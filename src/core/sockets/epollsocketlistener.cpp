/*
 * Opens a listening socket, takes waiting connections on readable events and passes each to
 * onAccept. When accept fails for lack of descriptors or memory, the listening descriptor is
 * silenced and a one-shot timer on the same handler ends the pause, so onEvent serves both
 * descriptors and paused_ tells it which one to expect. The timer is made before the first socket
 * and kept across closeListening, so later listens use it again.
 */
#include "sockets/epollsocketlistener.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "base/log.h"
#include "eventloop/epollthread.h"
#include "sockets/pendingconnect.h"

namespace {

constexpr long kNanosecondsPerMs = 1000000;

// Errors that the next connection in the backlog would meet again at once.
bool out_of_resources(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

}  // namespace

void EpollSocketListener::onAccept(int descriptor, const sockaddr*, socklen_t, bool) {
    ::close(descriptor);
}

void EpollSocketListener::closeListening() {
    if (descriptor_ == -1)
        return;
    if (paused_) {
        // An all-zero value disarms the timer, so the expiry of an old pause cannot reach a later
        // listen. The timer itself stays registered.
        const itimerspec disarmed{};
        timerfd_settime(pauseTimer_, 0, &disarmed, nullptr);
        paused_ = false;
    }
    removeHandle(descriptor_);
    ::close(descriptor_);
    descriptor_ = -1;
}

bool EpollSocketListener::makePauseTimer() {
    const int timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (timer < 0 || !addHandle(timer)) {
        LOG(logging::kError, "Could not create the accept pause timer (errno {})", errno);
        if (timer >= 0)
            ::close(timer);
        return false;
    }
    // Stored only after registration; after a failure it remains -1 and the next listen tries
    // again.
    pauseTimer_ = timer;
    return true;
}

bool EpollSocketListener::listen(const std::string& host, const std::string& port) {
    // Comes before every check, so a listen that fails leaves the handler not listening, even if
    // it was before.
    closeListening();
    acceptFailures_ = 0;
    if (host.empty() || (pauseTimer_ == -1 && !makePauseTimer()))
        return false;
    AddressList list;
    if (!resolve_address(host, port, SOCK_STREAM, list)) {
        LOG(logging::kInfo, "Could not resolve {}:{}", host, port);
        return false;
    }
    // Only the first resolved address is tried.
    const addrinfo& address = *list.head;
    ipv6_ = address.ai_family == AF_INET6;
    const int fd = socket(address.ai_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    const int on = 1;
    // Lets the port be bound again while old connections on it are still in TIME_WAIT. A failure
    // here is only logged, since bind may still succeed.
    if (fd >= 0 && setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
        LOG(logging::kInfo, "setsockopt failed #{}", errno);
    if (fd < 0 || bind(fd, address.ai_addr, address.ai_addrlen) != 0) {
        LOG(logging::kInfo, "Could not bind to {}:{} (errno {})", host, port, errno);
        return failListen(fd);
    }
    if (::listen(fd, kBacklog) != 0) {
        LOG(logging::kInfo, "Could not listen to {}:{} (errno {})", host, port, errno);
        return failListen(fd);
    }
    if (!addHandle(fd)) {
        LOG(logging::kInfo, "Could not add socket to epollthread");
        return failListen(fd);
    }
    // Set only when every step has succeeded. Until then just the local `fd` holds the socket, so
    // each failure above has to go through failListen, which also accepts -1.
    descriptor_ = fd;
    host_ = host;
    port_ = port;
    LOG(logging::kInfo, "Now listening to {}:{} (tcp)", host, port);
    return true;
}

bool EpollSocketListener::failListen(int descriptor) {
    if (descriptor >= 0)
        ::close(descriptor);
    return false;
}

uint16_t EpollSocketListener::localPort() const {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (descriptor_ == -1 ||
        getsockname(descriptor_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return 0;
    if (address.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

void EpollSocketListener::onEvent(const epoll_event& event) {
    // While paused the listening descriptor is silent: the event is the timer's.
    if (paused_ && !resumeAccepting())
        return;
    // After a pause this looks at the timer's event, whose EPOLLIN lets accepting go on in the
    // same call.
    if ((event.events & EPOLLIN) == 0)
        return;
    // With 20 connections waiting, 16 are taken now and the rest are left to the next event. The
    // descriptor is checked each round because onAccept may call closeListening.
    for (int accepted = 0; accepted < kMaxAcceptsPerEvent && descriptor_ != -1 && !paused_;
         ++accepted)
        if (!accept())
            return;
}

// False when nothing was taken: the queue is empty or accepting failed.
bool EpollSocketListener::accept() {
    sockaddr_storage address{};
    socklen_t length = ipv6_ ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    const int fd = accept4(descriptor_, reinterpret_cast<sockaddr*>(&address), &length,
                           SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
        // Saved at once, since logging and the calls below may change errno.
        const int error = errno;
        // The connection went away before we took it: nothing failed.
        if (error == EAGAIN || error == EWOULDBLOCK)
            return false;
        if (out_of_resources(error)) {
            LOG(logging::kError, "Could not accept socket #{}, pausing accepts for {} ms", error,
                kAcceptPauseMs);
            pauseAccepting();
        } else {
            LOG(logging::kError, "Could not accept socket #{}", error);
        }
        // The count and the pause are both settled before the hook, so an override sees them up to
        // date in acceptFailures() and acceptPaused().
        ++acceptFailures_;
        onAcceptFailed();
        return false;
    }
    acceptFailures_ = 0;
    const int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_DEBUG, &on, sizeof on) != 0)
        LOG(logging::kInfo, "setsockopt failed #{} {}", errno, fd);
    // From here the descriptor belongs to onAccept; it is not touched again.
    onAccept(fd, reinterpret_cast<const sockaddr*>(&address), length, ipv6_);
    return true;
}

void EpollSocketListener::pauseAccepting() {
    // An empty event mask keeps the descriptor registered but stops its readable events, which the
    // untaken connection would otherwise raise without end.
    if (!thread()->modifyHandle(descriptor_, this, 0))
        return;
    // The zero interval makes it fire once. 1000 ms gives 1 s and 0 ns; 1500 would give 1 s and
    // 500000000 ns.
    const itimerspec pause{{0, 0},
                           {kAcceptPauseMs / 1000, kAcceptPauseMs % 1000 * kNanosecondsPerMs}};
    if (timerfd_settime(pauseTimer_, 0, &pause, nullptr) != 0) {
        LOG(logging::kError, "Could not arm the accept pause timer (errno {})", errno);
        // Without a running timer nothing would end the pause, so read interest is restored and
        // paused_ stays false.
        thread()->modifyHandle(descriptor_, this, EPOLLIN);
        return;
    }
    paused_ = true;
}

// True when the pause is over and accepting goes on.
bool EpollSocketListener::resumeAccepting() {
    uint64_t expirations;
    // Reading also resets the expiration count, without which the timer would stay readable. If it
    // has not expired yet, the non-blocking read fails and the pause goes on.
    if (read(pauseTimer_, &expirations, sizeof expirations) != sizeof expirations)
        return false;
    paused_ = false;
    return thread()->modifyHandle(descriptor_, this, EPOLLIN);
}
