// A flow that carries up to 1024 proxied TCP connections as sessions: each stream record is one
// proxy packet for the session its tag names. The flow hands received packets to their sessions
// and, from the tunnel's tick, reads the local sockets that have input, but only while the flow
// and the shared packet cache have room, so a fast local sender cannot fill the cache.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "tunnel/packetflow.h"
#include "tunnel/proxypacket.h"

class BondingProxySession;
class BondingTunnel;

class BondingProxyFlow : public PacketFlow {
  public:
    static constexpr uint16_t kLargestRecordBytes = 17884;
    static constexpr uint32_t kReceiveLookahead = 32768;
    // Reading stops while the cache has no more than this many free buffers.
    static constexpr uint32_t kMinFreeBuffers = 512;
    // Bytes from the far end waiting in all sessions' write queues together: at this many the
    // flow takes no more records from its stream, which stay in its receiver, until the local
    // sockets have drained them to half.
    static constexpr uint64_t kMaxBufferedBytes = uint64_t{16} << 20;
    static constexpr uint64_t kResumeBufferedBytes = kMaxBufferedBytes / 2;

    ~BondingProxyFlow() override;

    int kind() const override { return kProxyFlow; }
    // One proxy packet for session `tag`; false only for a packet without flags, which stops
    // the stream.
    bool onPacket(const uint8_t* packet, size_t length, uint16_t tag) override;
    // An Open from the peer for `index`; none makes the flow answer with Close.
    virtual BondingProxySession* openSession(const uint8_t* destination, size_t length,
                                             uint16_t index) = 0;
    // The periodic work: one step of the time-out sweep, the held stream once drained, then
    // reading the waiting sessions.
    virtual void sendSessionData(uint64_t now);
    // A session leaves its slot; false when the slot holds another one.
    virtual bool sessionClosed(BondingProxySession* session, uint16_t index);

    bool sendFlag(uint16_t index, uint16_t flags);
    // A session was given up on without the far end's answer; logged once until it answers.
    void noteReleased(uint16_t index);
    bool addSession(BondingProxySession* session, uint16_t index);
    // Sessions with socket input that the flow has not read yet.
    void addWaiting(BondingProxySession* session);
    void removeWaiting(BondingProxySession* session);

    BondingProxySession* sessionAt(uint16_t index) const {
        return index < kMaxProxySessions ? sessions_[index] : nullptr;
    }
    int32_t waitingCount() const { return waitingCount_; }
    // A session's write queue grew or shrank by `delta` bytes.
    void addBuffered(int64_t delta) { bufferedBytes_ += uint64_t(delta); }
    uint64_t bufferedBytes() const { return bufferedBytes_; }
    bool streamHeld() const { return streamHeld_; }
    // The time of the last periodic work, microseconds.
    uint64_t now() const { return now_; }
    BondingTunnel& tunnel() const { return tunnel_; }

    // "maxUnsentFill" and "maxQueueFill": reading stops at this many unsent fragments of the
    // flow, or this many buffers of the cache in use.
    uint32_t unsentLimit = 128;
    uint32_t cacheLimit = 65535;

  protected:
    // The sender and receiver backlogs hold at most `queueLength` fragments; the fragment size
    // is the tunnel's "maxFragmentSize".
    BondingProxyFlow(uint16_t index, FlowGroup& group, BondingTunnel& tunnel, PacketCache& cache,
                     uint32_t queueLength);

  private:
    bool mayRead() const;
    void holdStream();
    void resumeStream();

    BondingTunnel& tunnel_;
    std::array<BondingProxySession*, kMaxProxySessions> sessions_{};
    std::array<BondingProxySession*, kMaxProxySessions> waiting_{};
    int32_t waitingCount_ = 0;
    int32_t waitingPosition_ = 0;
    uint16_t timeoutPosition_ = 0;
    uint64_t now_;
    // A flag that found no room was logged since the last one that did.
    bool flagFailureLogged_ = false;
    // Sessions released since the far end last sent anything.
    uint32_t releasedUnanswered_ = 0;
    uint64_t bufferedBytes_ = 0;
    // Records are refused until the buffered bytes are down to kResumeBufferedBytes.
    bool streamHeld_ = false;
};
