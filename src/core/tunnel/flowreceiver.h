// The receiving half of a flow: fragments arrive from any channel, in any order and sometimes
// twice; the backlog puts them back in order and hands each in-order fragment on once.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tunnel/fragmentbacklog.h"

class FlowReceiver {
  public:
    FlowReceiver(PacketCache& cache, uint32_t limit, uint32_t lookahead)
        : backlog_(cache, limit, lookahead) {}
    virtual ~FlowReceiver() = default;
    FlowReceiver(const FlowReceiver&) = delete;
    FlowReceiver& operator=(const FlowReceiver&) = delete;

    // Stores fragment n and delivers what has become contiguous. True when the fragment may be
    // acknowledged: it is stored, or it was delivered before; false when it is refused (too
    // long, too far ahead, backlog full, cache empty) and the peer must send it again.
    bool receive(uint32_t n, const uint8_t* payload, size_t length);

    const FragmentBacklog& backlog() const { return backlog_; }
    // Offers the stored in-order fragments again after the flow refused one for a while.
    void resume() { deliver(); }

  protected:
    // One fragment in order; false stops the delivery, and the fragment is offered again at the
    // next one.
    virtual bool onData(uint32_t n, const uint8_t* data, size_t length) = 0;

  private:
    void deliver();

    FragmentBacklog backlog_;
};
