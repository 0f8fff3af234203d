/*
 * Moves proxy traffic both ways between the tunnel stream and the sessions. onPacket() sends each
 * record it accepts to the session in the slot its tag names, or answers with a flag when there is
 * none. sendSessionData() is the periodic side: it checks one session for time-outs, resumes a
 * held stream, then reads waiting sessions in turn. Both sides share the count of buffered bytes:
 * onPacket() holds the stream when it is too high, and sendSessionData() lets it go again.
 */
#include "tunnel/bondingproxyflow.h"

#include <algorithm>

#include "base/log.h"
#include "tunnel/bondingproxysession.h"
#include "tunnel/bondingtunnel.h"

BondingProxyFlow::BondingProxyFlow(uint16_t index, FlowGroup& group, BondingTunnel& tunnel,
                                   PacketCache& cache, uint32_t queueLength)
    : PacketFlow(index, group, tunnel, cache, tunnel.maxFragmentSize, queueLength,
                 kReceiveLookahead, kLargestRecordBytes),
      tunnel_(tunnel),
      now_(tunnel.now) {}

// The sessions go with the flow, silently: the peer's flows are rebuilt as well.
BondingProxyFlow::~BondingProxyFlow() {
    for (BondingProxySession*& session : sessions_) {
        if (session == nullptr)
            continue;
        session->detach();
        session->close();
        session->deleteLater();
        session = nullptr;
    }
}

bool BondingProxyFlow::onPacket(const uint8_t* packet, size_t length, uint16_t tag) {
    if (length < kProxyFlagsBytes) {
        LOG(logging::kError, "Invalid packet size {} for proxy session {}", length, tag);
        return false;
    }
    // Each session pauses the far end at its own bound, but 1024 of them, or a far end that does
    // not heed Pause, could still queue gigabytes: the whole stream waits instead, nothing lost.
    if (streamHeld_ || bufferedBytes_ >= kMaxBufferedBytes) {
        if (!streamHeld_)
            holdStream();
        // Every record is refused while the hold lasts, even once the count is back under the 16
        // MiB limit. The hold ends at 8 MiB, and the gap keeps the stream from stopping and
        // starting with each small drain.
        return false;
    }
    if (releasedUnanswered_ > 0) {
        LOG(logging::kInfo,
            "Tunnel {} proxy flow {}: the far end answers again; {} sessions were "
            "released without its answer",
            tunnel_.name, index(), releasedUnanswered_);
        releasedUnanswered_ = 0;
    }
    const uint16_t flags = load_proxy_flags(packet);
    const uint8_t* data = packet + kProxyFlagsBytes;
    const size_t dataLength = length - kProxyFlagsBytes;
    // An Open is handled alone: what follows its flags is the destination, not session data, and
    // other flags in the same packet are ignored.
    if (flags & kProxyOpen) {
        if (openSession(data, dataLength, tag) == nullptr)
            sendFlag(tag, kProxyClose);
        return true;
    }
    BondingProxySession* session = sessionAt(tag);
    if (session == nullptr) {
        // A Closed for an unknown session gets no answer, or two ends without the session would
        // reply to each other forever. Data for a missing session 7 draws a Close; a far end that
        // lacks it too replies Closed, and the exchange stops here.
        if (flags & kProxyClose)
            sendFlag(tag, kProxyClosed);
        else if (!(flags & kProxyClosed))
            sendFlag(tag, kProxyClose);
        return true;
    }
    // Data goes first, so bytes that arrive together with a Close are handed to the session before
    // it is told of the end.
    if (dataLength > 0)
        session->writeToSocket(data, dataLength);
    if (flags & kProxyPause)
        session->pauseReading();
    if (flags & kProxyResume)
        session->resumeReading();
    if (flags & kProxyClose)
        session->onPeerClose();
    else if (flags & kProxyClosed)
        session->onPeerClosed();
    return true;
}

void BondingProxyFlow::sendSessionData(uint64_t now) {
    // One slot is checked per call, so a given session gets its turn once in 1024 calls.
    timeoutPosition_ = (timeoutPosition_ + 1) % kMaxProxySessions;
    now_ = now;
    if (BondingProxySession* session = sessions_[timeoutPosition_])
        session->checkTimeouts(now);
    if (streamHeld_ && bufferedBytes_ <= kResumeBufferedBytes)
        resumeStream();
    while (waitingCount_ > 0) {
        // The list may have shrunk since the last turn: position 3 with 2 sessions left becomes 1.
        // The position outlives the call, so when room runs out the next call goes on with the
        // following session. The loop ends only on an empty list or a full flow, so readAndSend()
        // must either use up room or take its session off the list.
        waitingPosition_ %= waitingCount_;
        if (!mayRead())
            return;
        waiting_[waitingPosition_]->readAndSend();
        ++waitingPosition_;
    }
}

// Every session pauses the far end as well, so that what it still sends is what was already on
// its way and the receiver's backlog holds it.
void BondingProxyFlow::holdStream() {
    LOG(logging::kWarning,
        "Tunnel {} proxy flow {}: {} bytes wait for local sockets; its stream is held until they "
        "drain",
        tunnel_.name, index(), bufferedBytes_);
    streamHeld_ = true;
    for (BondingProxySession* session : sessions_)
        if (session != nullptr)
            session->pausePeer();
}

void BondingProxyFlow::resumeStream() {
    LOG(logging::kInfo,
        "Tunnel {} proxy flow {}: local sockets drained to {} bytes, stream resumed", tunnel_.name,
        index(), bufferedBytes_);
    streamHeld_ = false;
    // A session that still has bytes queued for its socket is not resumed here, although the
    // stream as a whole runs again.
    for (BondingProxySession* session : sessions_)
        if (session != nullptr && session->queuedBytes() == 0)
            session->resumePeer();
    // This comes after the hold flag is cleared, since onPacket() would otherwise refuse the
    // records again.
    receiver().resume();
}

bool BondingProxyFlow::mayRead() const {
    const PacketCache& cache = sender().backlog().cache();
    // Room for a packet of the largest size is required before a read, whatever the socket turns
    // out to hold.
    return sender().unsent() < unsentLimit && cache.inUse() < cacheLimit &&
           cache.available() > kMinFreeBuffers && hasRoom(kRecordHeadBytes + kMaxProxyPacketBytes);
}

bool BondingProxyFlow::sessionClosed(BondingProxySession* session, uint16_t index) {
    // The negative count wraps as unsigned and so subtracts: 5000 buffered less 1200 leaves 3800.
    // Zeroing the session's share keeps a second call from taking it off twice.
    addBuffered(-int64_t(session->accountedBytes_));
    session->accountedBytes_ = 0;
    removeWaiting(session);
    if (index >= kMaxProxySessions || sessions_[index] != session) {
        LOG(logging::kError, "Bonding Proxy Internal error: session id mismatch at {}", index);
        return false;
    }
    sessions_[index] = nullptr;
    return true;
}

bool BondingProxyFlow::sendFlag(uint16_t index, uint16_t flags) {
    uint8_t packet[kProxyFlagsBytes];
    store_proxy_flags(packet, flags);
    if (writePacket(packet, sizeof packet, index)) {
        flagFailureLogged_ = false;
        return true;
    }
    // Once per episode: a peer that floods packets for unknown sessions must not flood the log.
    if (!flagFailureLogged_)
        LOG(logging::kError, "Could not send flag {} for proxy session {}", flags, index);
    flagFailureLogged_ = true;
    return false;
}

void BondingProxyFlow::noteReleased(uint16_t index) {
    if (releasedUnanswered_++ == 0)
        LOG(logging::kWarning,
            "Tunnel {} proxy flow {}: the far end did not answer the end of session {}; released "
            "(more such sessions are not logged until it answers)",
            tunnel_.name, this->index(), index);
}

bool BondingProxyFlow::addSession(BondingProxySession* session, uint16_t index) {
    if (index >= kMaxProxySessions || sessions_[index] != nullptr) {
        LOG(logging::kError, "cannot add session {}: slot is {}", index,
            index < kMaxProxySessions ? "taken" : "out of range");
        return false;
    }
    sessions_[index] = session;
    session->setIndex(index);
    return true;
}

void BondingProxyFlow::addWaiting(BondingProxySession* session) {
    if (session->waiting_)
        return;
    if (waitingCount_ == kMaxProxySessions) {
        LOG(logging::kError, "Maximum connection count reached");
        return;
    }
    waiting_[waitingCount_++] = session;
    session->waiting_ = true;
}

void BondingProxyFlow::removeWaiting(BondingProxySession* session) {
    if (!session->waiting_)
        return;
    // The last entry fills the gap, so removal does not keep the order of the list.
    auto* const end = waiting_.begin() + waitingCount_;
    auto* const found = std::find(waiting_.begin(), end, session);
    if (found == end) {
        LOG(logging::kError, "Could not remove active session {}", session->index());
        return;
    }
    *found = *(end - 1);
    --waitingCount_;
    session->waiting_ = false;
}
