// One proxied TCP connection: the local socket of a proxy flow's session. Its input is read by
// the flow's periodic work, never from the event; what the peer sends is written to it at once,
// and a write queue over 64 KiB pauses the peer until it drains. Each direction ends on its
// own: the end of local input goes to the peer as Close and the peer's Close half-closes the
// local socket, so data still travelling the other way arrives; the session ends once both
// directions have.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sockets/epollsocket.h"

class BondingProxyFlow;

class BondingProxySession : public EpollSocket {
  public:
    static constexpr size_t kPauseQueuedBytes = 65536;
    // A peer that sends this much more without heeding our Pause loses the connection.
    static constexpr size_t kMaxPeerQueuedBytes = size_t{4} << 20;
    static constexpr uint64_t kUnestablishedTimeoutUs = 5000000;
    static constexpr uint64_t kPausedTimeoutUs = 30000000;
    // Our side is over and the far end has not answered for this long: the session is released
    // without its confirmation. A session the far end never confirmed has said nothing at all.
    static constexpr uint64_t kUnconfirmedEndTimeoutUs = 5000000;
    static constexpr uint64_t kEstablishedEndTimeoutUs = 30000000;

    // The descriptor is adopted or created by the end that builds the session; edge-triggered.
    BondingProxySession(EPollThread* thread, BondingProxyFlow* flow);
    ~BondingProxySession() override;

    void onEvent(const epoll_event& event) override;
    void onClosed() override;
    void onData(const char* data, int length) override {
        (void)data;
        (void)length;
    }

    // From the flow's periodic work: one read of at most kMaxProxyDataBytes into the flow.
    void readAndSend();
    // Bytes from the peer; false when the socket did not take them all or they were too many.
    bool writeToSocket(const uint8_t* data, size_t length);
    void pauseReading();
    void resumeReading();
    // Our write queue is too long: the far end is asked to stop sending, once.
    void pausePeer();
    // Our write queue has drained: a far end we paused may send again.
    void resumePeer();
    // The peer's Close (its side has ended) and Closed (it acknowledged ours).
    void onPeerClose();
    void onPeerClosed();
    // Once per sweep of the flow: the connect, pause and end time-outs.
    void checkTimeouts(uint64_t now);
    // The flow goes away: no more flags, no slot to leave.
    void detach();
    // Closes at once, queued bytes or not, and leaves the slot for a new session.
    void abandon();

    void setIndex(uint16_t index) { index_ = index; }
    uint16_t index() const { return index_; }
    bool established() const { return established_; }
    bool readable() const { return readable_; }
    bool waiting() const { return waiting_; }
    bool pausedByPeer() const { return pausedByPeer_; }
    bool peerPaused() const { return peerPaused_; }
    bool closeSent() const { return closeSent_; }
    bool finishing() const { return finishing_; }
    // Given up on by the end time-out, not ended by the far end.
    bool released() const { return released_; }

  protected:
    // The socket reported itself ready while not yet established.
    virtual void onSocketReady() = 0;
    // Both ends are connected: from now on the session does not time out unless paused.
    void establish();
    void recordActivity();
    // Our side has ended or failed: the peer learns it once.
    void sendClose();

    BondingProxyFlow* flow_;

  private:
    friend class BondingProxyFlow;

    void flushQueue();
    // Tells the flow how much the write queue has changed since it was last told.
    void accountQueue();
    void updateWaiting();
    // Both directions are over: closes once the queue has drained, then goes.
    void finish();
    void closeAndDelete();
    // Our side is over, or failed, and the far end has not ended its own.
    bool awaitsFarEnd() const { return (closeSent_ || closed_) && !finishing_; }
    void release();

    uint64_t lastActivity_;
    // The write queue's bytes as the flow counts them.
    size_t accountedBytes_ = 0;
    uint16_t index_ = 0;
    bool readable_ = false;
    bool waiting_ = false;
    // We sent Pause: our write queue is too long.
    bool peerPaused_ = false;
    // The peer sent Pause, or the session is not confirmed yet.
    bool pausedByPeer_ = false;
    bool established_ = false;
    bool closed_ = false;
    bool closeSent_ = false;
    // The peer's Close came: the local write side shuts once the queue has drained.
    bool peerEnded_ = false;
    bool writeShut_ = false;
    bool finishing_ = false;
    bool released_ = false;
};
