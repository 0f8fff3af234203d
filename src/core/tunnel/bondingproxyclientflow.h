// The end of the proxy where connections start: each accepted local connection gets a free
// session index (1023 first, a returned one reused first) and its Open goes to the far end,
// which connects to the original destination and confirms with an Open of its own. Until then
// the local socket is not read.
#pragma once

#include <netinet/in.h>

#include <array>
#include <cstdint>

#include "tunnel/bondingproxyflow.h"
#include "tunnel/bondingproxysession.h"

class BondingProxyClientSession : public BondingProxySession {
  public:
    using BondingProxySession::BondingProxySession;

    // The far end connected: the session is established and its socket may be read.
    void confirm();

  protected:
    // An accepted connection is ready from the start; only the far end's Open establishes it.
    void onSocketReady() override {}
};

class BondingProxyClientFlow : public BondingProxyFlow {
  public:
    BondingProxyClientFlow(uint16_t index, FlowGroup& group, BondingTunnel& tunnel,
                           PacketCache& cache, uint32_t queueLength);
    ~BondingProxyClientFlow() override = default;

    // Takes the accepted `descriptor` as a new session on `thread` and sends its Open with the
    // original destination; false, with the descriptor still the caller's, when it cannot.
    bool openLocalSession(EPollThread* thread, int descriptor, const sockaddr_in& destination);
    // The far end's confirmation of the session at `index`.
    BondingProxySession* openSession(const uint8_t* destination, size_t length,
                                     uint16_t index) override;
    bool sessionClosed(BondingProxySession* session, uint16_t index) override;

    uint16_t freeIndexes() const { return freeCount_; }

  private:
    // Returns the index to the stack: on top, or at the bottom for a released session, whose
    // far end may still answer for it late.
    void freeIndex(uint16_t index, bool released);

    std::array<uint16_t, kMaxProxySessions> free_{};
    uint16_t freeCount_ = 0;
    // Connections refused since the last one that found a free session.
    uint32_t refusedWhileFull_ = 0;
};
