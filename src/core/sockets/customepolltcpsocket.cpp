#include "sockets/customepolltcpsocket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

CustomEpollTCPSocket::CustomEpollTCPSocket(EPollThread* thread, int descriptor)
    : CustomEpollSocket(thread, descriptor) {}

void CustomEpollTCPSocket::attachHandles() {
    CustomEpollSocket::attachHandles();
    onWritable();
}

bool CustomEpollTCPSocket::connect(const std::string& host, const std::string& port) {
    if (connecting() || descriptor_ != -1)
        return false;
    return startConnect(PendingConnect::Kind::Stream, host, port, -1);
}

void CustomEpollTCPSocket::onEvent(const epoll_event& event) {
    // Errors and hang-ups come with nothing to read at times; receiving reports them.
    if (event.events & (EPOLLIN | EPOLLERR | EPOLLHUP))
        receive();
    if ((event.events & EPOLLOUT) && descriptor_ != -1)
        onWritable();
}

void CustomEpollTCPSocket::receive() {
    char buffer[kReceiveBufferBytes];
    // onData may close the socket or hand its descriptor on.
    while (descriptor_ != -1) {
        const ssize_t got = recv(descriptor_, buffer, sizeof buffer, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (got > 0) {
            onData(buffer, static_cast<int>(got));
            continue;
        }
        if (got < 0 && errno == EINTR)
            continue;
        if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
            close();
        return;
    }
}
