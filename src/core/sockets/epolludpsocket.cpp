/*
 * Sets up datagram sockets and reads them for the event loop. Connecting is prepared here and then
 * runs through startConnect, while listening resolves and binds on the calling thread and so can
 * wait for name resolution. Once a descriptor is held, a readable or error event drains it,
 * handing over datagrams one by one until the socket would block.
 */
#include "sockets/epolludpsocket.h"

#include <fcntl.h>
#include <netdb.h>
#include <unistd.h>

#include <cerrno>

#include "base/log.h"

EpollUDPSocket::EpollUDPSocket(EPollThread* thread, int descriptor)
    : CustomEpollSocket(thread, descriptor) {}

bool EpollUDPSocket::connect(const std::string& host, const std::string& port) {
    if (connecting()) {
        LOG(logging::kError, "Attempting connect when already connecting...");
        return false;
    }
    // The connect thread works on a duplicate, so the socket may close its own meanwhile without
    // the thread connecting whatever reuses that number.
    int reuse = -1;
    if (descriptor_ != -1) {
        // Both numbers refer to the same open socket, so connecting the duplicate also sets the
        // peer of descriptor_. Without a descriptor, reuse stays -1 and a new socket is made.
        reuse = fcntl(descriptor_, F_DUPFD_CLOEXEC, 0);
        if (reuse < 0) {
            LOG(logging::kError, "Could not duplicate socket {} to connect it: errno {}",
                descriptor_, errno);
            return false;
        }
    }
    return startConnect(PendingConnect::Kind::Datagram, host, port, reuse);
}

bool EpollUDPSocket::listen(const std::string& host, const std::string& port) {
    if (descriptor_ != -1 || connecting())
        return false;
    AddressList list;
    if (!resolve_address(host, port, SOCK_DGRAM, list)) {
        LOG(logging::kError, "Could not resolve {}:{}", host, port);
        return false;
    }
    // Only the first resolved address is tried.
    const addrinfo& address = *list.head;
    const int fd = socket(address.ai_family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    const int on = 1;
    const bool bound = fd >= 0 && setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
                       bind(fd, address.ai_addr, address.ai_addrlen) == 0;
    if (!bound) {
        // Logged before the close below, which could change errno.
        LOG(logging::kError, "Could not bind to {}:{} (errno {})", host, port, errno);
        if (fd >= 0)
            ::close(fd);
        return false;
    }
    if (!assignSocket(fd)) {
        LOG(logging::kError, "Could not add socket to epollthread");
        ::close(fd);
        return false;
    }
    setAddress(host, port);
    LOG(logging::kInfo, "Now listening to {}:{} (udp)", host, port);
    return true;
}

void EpollUDPSocket::onEvent(const epoll_event& event) {
    if (!(event.events & (EPOLLIN | EPOLLERR | EPOLLHUP)))
        return;
    // Larger than the biggest ordinary UDP payload (65507 bytes over IPv4), so a datagram is not
    // cut off.
    char buffer[kReceiveBufferBytes];
    // Room for an IPv6 sender, not only IPv4.
    sockaddr_storage sender;
    // Checked on each pass because onDatagram may close this socket.
    while (descriptor_ != -1) {
        // Reset each time, since recvfrom overwrites it with the length of the sender's address.
        socklen_t senderLength = sizeof sender;
        const ssize_t got = recvfrom(descriptor_, buffer, sizeof buffer, MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&sender), &senderLength);
        // Zero is an empty datagram here, not an end of stream.
        if (got >= 0) {
            onDatagram(buffer, static_cast<int>(got), reinterpret_cast<sockaddr*>(&sender),
                       senderLength);
            continue;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            close();
        return;
    }
}
