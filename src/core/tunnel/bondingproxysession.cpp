#include "tunnel/bondingproxysession.h"

#include <sys/socket.h>

#include <cerrno>

#include "base/log.h"
#include "tunnel/bondingproxyflow.h"
#include "tunnel/bondingtunnel.h"

BondingProxySession::BondingProxySession(EPollThread* thread, BondingProxyFlow* flow)
    : EpollSocket(thread, -1), flow_(flow), lastActivity_(flow->now()) {
    setEdgeTriggered(true);
}

BondingProxySession::~BondingProxySession() {
    if (flow_ != nullptr)
        flow_->sessionClosed(this, index_);
}

void BondingProxySession::onEvent(const epoll_event& event) {
    if (!established_ && !closed_)
        onSocketReady();
    if (descriptor_ == -1)
        return;
    // Edge-triggered: the flow reads until the socket would block before it stops.
    if ((event.events & (EPOLLIN | EPOLLERR | EPOLLHUP)) && !readable_) {
        readable_ = true;
        recordActivity();
        updateWaiting();
    }
    if (event.events & EPOLLOUT)
        flushQueue();
}

void BondingProxySession::readAndSend() {
    uint8_t packet[kMaxProxyPacketBytes];
    store_proxy_flags(packet, 0);
    const ssize_t got = recv(descriptor_, packet + kProxyFlagsBytes, kMaxProxyDataBytes,
                             MSG_DONTWAIT | MSG_NOSIGNAL);
    if (got > 0) {
        recordActivity();
        // The flow checked for room first; a lost piece would corrupt the stream, so a session
        // that cannot hand on what it read ends instead.
        if (!flow_->writePacket(packet, kProxyFlagsBytes + size_t(got), index_)) {
            LOG(logging::kError, "could not write proxy packet of {} bytes for session {}",
                got + kProxyFlagsBytes, index_);
            close();
        }
        return;
    }
    if (got < 0 && errno == EINTR)
        return;
    readable_ = false;
    if (got == 0)
        sendClose();
    else if (errno != EAGAIN && errno != EWOULDBLOCK)
        close();
    updateWaiting();
}

bool BondingProxySession::writeToSocket(const uint8_t* data, size_t length) {
    recordActivity();
    const int result = write(reinterpret_cast<const char*>(data), static_cast<int>(length), true);
    accountQueue();
    if (queuedBytes() > kPauseQueuedBytes)
        pausePeer();
    if (queuedBytes() > kMaxPeerQueuedBytes) {
        LOG(logging::kWarning, "Proxy session {}: {} bytes wait for the local socket, closing",
            index_, queuedBytes());
        close();
        return false;
    }
    // A write flushes the queue first, so the queue can drain here and never raise the writable
    // event that would send the Resume: the far end would stay paused for good.
    if (descriptor_ != -1 && queuedBytes() == 0)
        resumePeer();
    if (result == static_cast<int>(length))
        return true;
    if (result != -1)
        LOG(logging::kError, "Could not write to proxy socket: got {} wrote {}", length, result);
    return false;
}

void BondingProxySession::flushQueue() {
    EpollSocket::onWritable();
    accountQueue();
    if (descriptor_ == -1 || queuedBytes() > 0)
        return;
    if (finishing_) {
        closeAndDelete();
        return;
    }
    resumePeer();
    if (peerEnded_ && !writeShut_) {
        shutdown(descriptor_, SHUT_WR);
        writeShut_ = true;
    }
}

void BondingProxySession::accountQueue() {
    const size_t queued = queuedBytes();
    if (flow_ != nullptr)
        flow_->addBuffered(int64_t(queued) - int64_t(accountedBytes_));
    accountedBytes_ = queued;
}

void BondingProxySession::pausePeer() {
    if (!peerPaused_ && flow_ != nullptr && descriptor_ != -1 && !finishing_ &&
        flow_->sendFlag(index_, kProxyPause))
        peerPaused_ = true;
}

// Not while the flow holds its stream: it resumes the drained sessions when it takes it again.
void BondingProxySession::resumePeer() {
    if (!peerPaused_ || flow_ == nullptr || flow_->streamHeld())
        return;
    flow_->sendFlag(index_, kProxyResume);
    peerPaused_ = false;
    recordActivity();
}

void BondingProxySession::pauseReading() {
    if (pausedByPeer_)
        return;
    pausedByPeer_ = true;
    updateWaiting();
}

void BondingProxySession::resumeReading() {
    if (!pausedByPeer_)
        return;
    pausedByPeer_ = false;
    updateWaiting();
}

void BondingProxySession::onPeerClose() {
    if (finishing_)
        return;
    peerEnded_ = true;
    recordActivity();
    // Our side is over as well (or never began): the session ends.
    if (closeSent_ || !established_) {
        flow_->sendFlag(index_, kProxyClosed);
        finish();
        return;
    }
    if (queuedBytes() == 0 && !writeShut_) {
        shutdown(descriptor_, SHUT_WR);
        writeShut_ = true;
    }
}

void BondingProxySession::onPeerClosed() {
    if (!finishing_)
        finish();
}

void BondingProxySession::onClosed() {
    accountQueue();
    closed_ = true;
    readable_ = false;
    recordActivity();
    updateWaiting();
    if (established_ && !finishing_)
        sendClose();
}

void BondingProxySession::checkTimeouts(uint64_t now) {
    const uint64_t idle = now - lastActivity_;
    // A far end that never answers must not keep the slot, and so new connections, taken.
    if (awaitsFarEnd() && flow_ != nullptr &&
        idle > (established_ ? kEstablishedEndTimeoutUs : kUnconfirmedEndTimeoutUs)) {
        release();
        return;
    }
    if (!closed_ && !established_) {
        if (idle > kUnestablishedTimeoutUs) {
            // Closed here too, so that a connect or a confirmation coming late starts nothing.
            sendClose();
            close();
            recordActivity();
        }
        return;
    }
    if (descriptor_ == -1 || !(peerPaused_ || pausedByPeer_ || finishing_) ||
        idle <= kPausedTimeoutUs)
        return;
    LOG(logging::kInfo, "Tunnel {} Proxy paused connection timeout",
        flow_ != nullptr ? flow_->tunnel().name : std::string("<Unknown>"));
    if (finishing_)
        closeAndDelete();
    else
        close();
}

void BondingProxySession::detach() {
    flow_ = nullptr;
    established_ = false;
    readable_ = false;
    waiting_ = false;
}

void BondingProxySession::abandon() {
    if (flow_ != nullptr)
        flow_->sessionClosed(this, index_);
    flow_ = nullptr;
    finishing_ = true;
    closeAndDelete();
}

void BondingProxySession::release() {
    released_ = true;
    flow_->noteReleased(index_);
    abandon();
}

void BondingProxySession::establish() {
    established_ = true;
    recordActivity();
}

void BondingProxySession::recordActivity() {
    if (flow_ != nullptr)
        lastActivity_ = flow_->now();
}

void BondingProxySession::sendClose() {
    if (closeSent_ || flow_ == nullptr)
        return;
    closeSent_ = true;
    flow_->sendFlag(index_, kProxyClose);
}

void BondingProxySession::updateWaiting() {
    if (flow_ == nullptr)
        return;
    if (readable_ && !pausedByPeer_ && !closeSent_ && !finishing_ && descriptor_ != -1)
        flow_->addWaiting(this);
    else
        flow_->removeWaiting(this);
}

void BondingProxySession::finish() {
    finishing_ = true;
    readable_ = false;
    updateWaiting();
    // With bytes still queued, the last flush closes (or the paused time-out gives up).
    if (descriptor_ == -1 || queuedBytes() == 0)
        closeAndDelete();
}

void BondingProxySession::closeAndDelete() {
    close();
    deleteLater();
}
