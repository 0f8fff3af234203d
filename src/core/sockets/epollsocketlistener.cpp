#include "sockets/epollsocketlistener.h"

#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>

#include "base/log.h"
#include "sockets/pendingconnect.h"

void EpollSocketListener::onAccept(int descriptor, const sockaddr*, socklen_t, bool) {
    ::close(descriptor);
}

void EpollSocketListener::closeListening() {
    if (descriptor_ == -1)
        return;
    removeHandle(descriptor_);
    ::close(descriptor_);
    descriptor_ = -1;
}

bool EpollSocketListener::listen(const std::string& host, const std::string& port) {
    closeListening();
    acceptFailures_ = 0;
    if (host.empty())
        return false;
    AddressList list;
    if (!resolve_address(host, port, SOCK_STREAM, list)) {
        LOG(logging::kInfo, "Could not resolve {}:{}", host, port);
        return false;
    }
    const addrinfo& address = *list.head;
    ipv6_ = address.ai_family == AF_INET6;
    const int fd = socket(address.ai_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    const int on = 1;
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
    if (!(event.events & EPOLLIN) || descriptor_ == -1)
        return;
    sockaddr_storage address{};
    socklen_t length = ipv6_ ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    const int fd = accept4(descriptor_, reinterpret_cast<sockaddr*>(&address), &length,
                           SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
        // The connection went away before we took it: nothing failed.
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return;
        LOG(logging::kError, "Could not accept socket #{}", errno);
        ++acceptFailures_;
        onAcceptFailed();
        return;
    }
    acceptFailures_ = 0;
    const int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_DEBUG, &on, sizeof on) != 0)
        LOG(logging::kInfo, "setsockopt failed #{} {}", errno, fd);
    onAccept(fd, reinterpret_cast<const sockaddr*>(&address), length, ipv6_);
}
