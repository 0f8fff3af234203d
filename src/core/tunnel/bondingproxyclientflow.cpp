#include "tunnel/bondingproxyclientflow.h"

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
        LOG(logging::kInfo, "Bad session index: all {} sessions of flow {} in use",
            kMaxProxySessions, this->index());
        return false;
    }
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
    if (session != nullptr && !session->finishing())
        session->confirm();
    return session;
}

bool BondingProxyClientFlow::sessionClosed(BondingProxySession* session, uint16_t index) {
    if (!BondingProxyFlow::sessionClosed(session, index))
        return false;
    if (freeCount_ == kMaxProxySessions) {
        LOG(logging::kError, "BondingProxy Flow session states broken at {}", index);
        return false;
    }
    free_[freeCount_++] = index;
    return true;
}
