/*
 * Keeps one descriptor registered with the loop from adoption to release. A connect runs from
 * startConnect through connectFinished and adoptConnected, which settles who owns the new
 * descriptor, and ends in onConnected or onConnectFailed. After close, removeAllHandles or a
 * failed adoption the member is -1 and the socket can take another descriptor.
 */
#include "sockets/customepollsocket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/log.h"
#include "sockets/pendingconnect.h"

CustomEpollSocket::CustomEpollSocket(EPollThread* thread, int descriptor)
    : CustomEpollHandler(thread), descriptor_(descriptor) {
    if (descriptor_ != -1)
        addHandle(descriptor_);
}

CustomEpollSocket::~CustomEpollSocket() {
    // The callback given to the pending connect holds a bare `this`, so it must be cancelled
    // before the object goes.
    if (pending_)
        pending_->cancel();
    // The handler closes what it registered; a descriptor that never got registered is ours too.
    if (descriptor_ >= 0 && !hasHandle(descriptor_))
        ::close(descriptor_);
}

bool CustomEpollSocket::startConnect(PendingConnect::Kind kind, const std::string& host,
                                     const std::string& port, int reuseDescriptor) {
    setAddress(host, port);
    pending_ = PendingConnect::start(
        *thread(), {kind, host, port, interfaceName_, reuseDescriptor},
        [this](int descriptor, int error) { connectFinished(descriptor, error); });
    return pending_ != nullptr;
}

void CustomEpollSocket::setAddress(const std::string& host, const std::string& port) {
    host_ = host;
    port_ = port;
}

void CustomEpollSocket::connectFinished(int descriptor, int error) {
    // Cleared before the hooks run, so that connecting() is already false there and a hook may
    // start the next connect.
    pending_.reset();
    connectError_ = adoptConnected(descriptor, error);
    if (connectError_ != kConnectOk)
        onConnectFailed();
    else
        onConnected();
}

void CustomEpollSocket::close() {
    if (descriptor_ == -1)
        return;
    removeHandle(descriptor_);
    ::close(descriptor_);
    // Set before the hook: a close() called from onClosed then returns at once.
    descriptor_ = -1;
    onClosed();
}

void CustomEpollSocket::removeAllHandles() {
    CustomEpollHandler::removeAllHandles();
    descriptor_ = -1;
}

int CustomEpollSocket::adoptConnected(int descriptor, int error) {
    // No new descriptor and no error means the held one was connected in place; if that one has
    // been closed meanwhile, the success turns into kConnectFailed.
    if (descriptor == -1)
        return error == kConnectOk && descriptor_ == -1 ? kConnectFailed : error;
    if (descriptor_ == -1 && addHandle(descriptor)) {
        descriptor_ = descriptor;
        return error;
    }
    ::close(descriptor);
    return descriptor_ == -1 ? kConnectFailed : error;
}

bool CustomEpollSocket::assignSocket(int descriptor) {
    if (descriptor_ != -1)
        return false;
    const int on = 1;
    if (setsockopt(descriptor, SOL_SOCKET, SO_DEBUG, &on, sizeof on) != 0)
        LOG(logging::kInfo, "setsockopt failed #{}", errno);
    if (!addHandle(descriptor))  // also makes it non-blocking and close-on-exec
        return false;
    descriptor_ = descriptor;
    return true;
}
