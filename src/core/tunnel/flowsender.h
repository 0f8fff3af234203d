// The sending half of a flow: its fragments, numbered from 0, stay in the backlog from the moment
// they are written until the peer acknowledges them, so that lost ones can be sent again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "tunnel/fragmentbacklog.h"

// A fragment as handed to a channel; the bytes stay in the backlog.
struct FragmentView {
    const uint8_t* data;
    uint16_t length;
    uint32_t number;
};

class FlowSender {
  public:
    // How far past its end the sending backlog may be looked up.
    static constexpr uint32_t kLookahead = 8192;

    FlowSender(PacketCache& cache, uint32_t limit) : backlog_(cache, limit, kLookahead) {}

    // Stores one fragment (at most kMaxFragmentPayloadBytes) as number next(); false when the
    // backlog is at its limit or the cache is empty.
    bool queue(const uint8_t* data, size_t length);
    // The oldest fragment not yet handed out, which then counts as sent.
    std::optional<FragmentView> takeNext();
    // Takes back the hand-out of fragment n when it was the last one.
    bool undoSend(uint32_t n);

    // A sent fragment for a resend; none when the backlog no longer holds it or it is
    // acknowledged.
    std::optional<FragmentView> getFragment(uint32_t n);
    void acknowledge(uint32_t n);
    // Gives the acknowledged fragments at the front of the backlog back to the cache.
    void release();

    uint32_t next() const { return next_; }
    uint32_t nextToSend() const { return nextToSend_; }
    uint32_t lastAcknowledged() const { return lastAcknowledged_; }
    // Fragments written and not yet handed out.
    uint32_t unsent() const { return next_ - nextToSend_; }
    FragmentBacklog& backlog() { return backlog_; }
    const FragmentBacklog& backlog() const { return backlog_; }

  private:
    FragmentBacklog backlog_;
    uint32_t next_ = 0;
    uint32_t nextToSend_ = 0;
    uint32_t lastAcknowledged_ = 0xffffffff;
};
