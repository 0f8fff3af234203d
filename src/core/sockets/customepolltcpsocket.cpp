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
    // Errors and hang-ups come with nothing to read at times; receiving reports them, also while
    // reading is paused (they would come again and again otherwise).
    if (event.events & (EPOLLIN | EPOLLERR | EPOLLHUP))
        receive((event.events & (EPOLLERR | EPOLLHUP)) != 0);
    if ((event.events & EPOLLOUT) && descriptor_ != -1)
        onWritable();
}

void CustomEpollTCPSocket::receive(bool hangUp) {
    char buffer[kReceiveBufferBytes];
    int reads = 0;
    // onData may close the socket, hand its descriptor on or pause reading.
    while (descriptor_ != -1 && (readInterest() || hangUp)) {
        if (reads == kMaxReadsPerEvent && !edgeTriggered())
            return;
        const ssize_t got = recv(descriptor_, buffer, sizeof buffer, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (got > 0) {
            ++reads;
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
