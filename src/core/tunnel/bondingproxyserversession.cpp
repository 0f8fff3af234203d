/*
 * Connects a session's socket to the destination the far end named and reports the result.
 * connectTo creates the socket, applies the flow's output interface and address and starts the
 * connect. The outcome is read in onSocketReady, which the base class's onEvent calls while the
 * session is neither established nor closed. Success establishes the session and sends Open;
 * failure sends Close and closes the socket.
 */
#include "tunnel/bondingproxyserversession.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/log.h"
#include "sockets/pendingconnect.h"
#include "tunnel/bondingproxyserverflow.h"

BondingProxyServerSession::BondingProxyServerSession(BondingProxyServerFlow* flow, uint16_t index)
    : BondingProxySession(flow->thread(), flow), serverFlow_(flow) {
    setIndex(index);
}

bool BondingProxyServerSession::connectTo(const sockaddr_in& destination) {
    const int descriptor = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (descriptor < 0 || !assignSocket(descriptor)) {
        LOG(logging::kError, "session {} could not create a socket: errno {}", index(), errno);
        if (descriptor >= 0)
            ::close(descriptor);
        return false;
    }
    // A pending connect signals its end by the socket becoming writable.
    setWriteInterest(descriptor_, true);
    const int on = 1;
    setsockopt(descriptor_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const std::string& interface = serverFlow_->outputInterface();
    if (!interface.empty() && !bind_to_interface(descriptor_, interface))
        LOG(logging::kInfo, "Could not bind to interface {}", interface);
    if (serverFlow_->outputAddress() != nullptr &&
        bind(descriptor_, serverFlow_->outputAddress(), serverFlow_->outputAddressLength()) != 0)
        LOG(logging::kInfo, "Could not bind to address, errno {}", errno);
    if (::connect(descriptor_, reinterpret_cast<const sockaddr*>(&destination),
                  sizeof destination) == 0) {
        LOG(logging::kInfo, "non async connect");
        onSocketReady();
        return true;
    }
    // The connect is still under way: true means started, not connected.
    if (errno == EINPROGRESS || errno == EAGAIN)
        return true;
    LOG(logging::kError, "session {} could not connect {}", index(), errno);
    close();
    return false;
}

// The first ready event tells how the connect went.
void BondingProxyServerSession::onSocketReady() {
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(descriptor_, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        error = errno;
    if (error != 0) {
        LOG(logging::kError, "session {} could not connect {}", index(), error);
        // Needed before closing, because onClosed sends a Close only for an established session.
        sendClose();
        close();
        return;
    }
    // From here onEvent no longer calls onSocketReady, so later events send no second Open.
    establish();
    if (flow_ != nullptr)
        flow_->sendFlag(index(), kProxyOpen);
}
