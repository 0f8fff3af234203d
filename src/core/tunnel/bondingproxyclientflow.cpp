/*
 * Turns accepted local connections into proxy sessions and tracks which session indexes of the
 * flow are free. openLocalSession() takes the index on top of the free stack, pauses the session
 * and sends its Open. The peer's Open comes back through openSession(), which confirms the session
 * and lets its socket be read. When the session ends, sessionClosed() puts the index back on the
 * stack.
 */
#include "tunnel/bondingproxyclientflow.h"

#include <algorithm>
#include <cstring>

#include "base/log.h"

void BondingProxyClientSession::confirm() {
    if (!established())
        establish();
    resumeReading();
}

BondingProxyClientFlow::BondingProxyClientFlow(uint16_t index, FlowGroup& group,
                                               BondingTunnel& tunnel, PacketCache& cache,
                                               uint32_t queueLength)
    : BondingProxyFlow(index, group, tunnel, cache, queueLength) {
    for (uint16_t i = 0; i < kMaxProxySessions; ++i)
        free_[freeCount_++] = i;
}

bool BondingProxyClientFlow::openLocalSession(EPollThread* thread, int descriptor,
                                              const sockaddr_in& destination) {
    if (freeCount_ == 0) {
        // Once per episode: a flood of connections must not become a flood of lines.
        if (refusedWhileFull_++ == 0)
            LOG(logging::kInfo,
                "Bad session index: all {} sessions of flow {} in use, new connections are "
                "refused until one ends",
                kMaxProxySessions, this->index());
        return false;
    }
    if (refusedWhileFull_ > 0) {
        LOG(logging::kInfo, "Proxy flow {} takes connections again; {} were refused", this->index(),
            refusedWhileFull_);
        refusedWhileFull_ = 0;
    }
    // The index is only looked at here. The count drops once the socket is registered, so the
    // failure returns before that have nothing to give back.
    const uint16_t index = free_[freeCount_ - 1];
    if (sessionAt(index) != nullptr) {
        LOG(logging::kError, "Session is assigned when it should be null: {}", index);
        return false;
    }
    auto* session = new BondingProxyClientSession(thread, this);
    if (!session->assignSocket(descriptor)) {
        LOG(logging::kError, "Could not register proxy connection {}", descriptor);
        session->detach();
        session->deleteLater();
        return false;
    }
    --freeCount_;
    addSession(session, index);
    session->pauseReading();
    uint8_t packet[kProxyFlagsBytes + kProxyDestinationBytes];
    store_proxy_flags(packet, kProxyOpen);
    store_proxy_destination(packet + kProxyFlagsBytes, destination);
    if (writePacket(packet, sizeof packet, index))
        return true;
    // The descriptor goes back to the caller, the index back on the stack.
    LOG(logging::kError, "Could not send Open for proxy session {}", index);
    session->removeAllHandles();
    session->abandon();
    return false;
}

BondingProxySession* BondingProxyClientFlow::openSession(const uint8_t* destination, size_t length,
                                                         uint16_t index) {
    (void)destination;
    (void)length;
    auto* session = static_cast<BondingProxyClientSession*>(sessionAt(index));
    // A session that is already finishing is not confirmed, yet it is still returned, because null
    // would make onPacket() answer with a Close.
    if (session != nullptr && !session->finishing())
        session->confirm();
    return session;
}

bool BondingProxyClientFlow::sessionClosed(BondingProxySession* session, uint16_t index) {
    // The base class refuses a session that does not hold this slot, which keeps its index from
    // being pushed twice.
    if (!BondingProxyFlow::sessionClosed(session, index))
        return false;
    if (freeCount_ == kMaxProxySessions) {
        LOG(logging::kError, "BondingProxy Flow session states broken at {}", index);
        return false;
    }
    freeIndex(index, session->released());
    return true;
}

void BondingProxyClientFlow::freeIndex(uint16_t index, bool released) {
    if (released) {
        // With [5, 9] on the stack, freeing 7 for a released session gives [7, 5, 9] and 9 is
        // still next; otherwise it gives [5, 9, 7] and 7 is next. The caller has checked that the
        // array has a spare place for the shift.
        std::copy_backward(free_.begin(), free_.begin() + freeCount_,
                           free_.begin() + freeCount_ + 1);
        free_[0] = index;
    } else {
        free_[freeCount_] = index;
    }
    ++freeCount_;
}
