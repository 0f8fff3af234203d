#include "sockets/customepolltcpsocket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "eventloop/epollthread.h"

CustomEpollTCPSocket::CustomEpollTCPSocket(EPollThread* thread, int descriptor)
    : CustomEpollSocket(thread, descriptor) {}

CustomEpollTCPSocket::~CustomEpollTCPSocket() {
    if (pending_)
        pending_->cancel();
}

bool CustomEpollTCPSocket::canDelete() {
    return !pending_;
}

void CustomEpollTCPSocket::attachHandles() {
    CustomEpollSocket::attachHandles();
    onWritable();
}

bool CustomEpollTCPSocket::connect(const std::string& host, const std::string& port) {
    if (pending_ || descriptor_ != -1)
        return false;
    host_ = host;
    port_ = port;
    pending_ = PendingConnect::start(
        *thread(), {PendingConnect::Kind::Stream, host, port, interfaceName_},
        [this](int descriptor, int error) { connectFinished(descriptor, error); });
    return pending_ != nullptr;
}

void CustomEpollTCPSocket::connectFinished(int descriptor, int error) {
    pending_.reset();
    error = adoptConnected(descriptor, error);
    connectError_ = error;
    if (deletePending()) {
        deleteLater();
        return;
    }
    if (error != kConnectOk)
        onConnectFailed();
    else
        onConnected();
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
    // onData may close the socket, hand its descriptor on or pause reading.
    while (descriptor_ != -1 && (readInterest() || hangUp)) {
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
