// One ordered, reliable byte stream between the two tunnel ends: the sender keeps the numbered
// fragments written into it until they are acknowledged, the receiver puts the peer's fragments
// back in order. The flow stands in its group's active list while it has stream bytes to send.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "tunnel/flowreceiver.h"
#include "tunnel/flowsender.h"

class FlowGroup;

class Flow {
  public:
    enum Kind : int { kIpFlow = 0, kProxyFlow = 1 };

    // `group` and `cache` must outlive the flow; the sender's backlog holds at most
    // `queueLength` fragments.
    Flow(uint16_t index, FlowGroup& group, PacketCache& cache, uint32_t queueLength);
    virtual ~Flow();
    Flow(const Flow&) = delete;
    Flow& operator=(const Flow&) = delete;

    virtual int kind() const = 0;
    // Sends out stream bytes that wait for a full fragment; the group calls it before it takes
    // the flow's next fragment.
    virtual void flush() {}

    // The next unsent fragment for the group; the flow leaves the active list with its last one.
    std::optional<FragmentView> nextFragment();
    // Takes back the fragment just handed out when no channel took it.
    bool undoSend(uint32_t fragment);

    uint16_t index() const { return index_; }
    FlowGroup& group() const { return group_; }
    FlowSender& sender() { return sender_; }
    const FlowSender& sender() const { return sender_; }
    FlowReceiver& receiver() { return *receiver_; }
    // Fragments written and not yet handed out.
    int32_t unsent() const { return static_cast<int32_t>(sender_.unsent()); }
    bool inGroup() const { return inGroup_; }

    // The unsent count as of the tunnel's last tick, for its drop rules.
    int32_t unsentAtLastTick = 0;

  protected:
    void joinGroup();
    // Built by the flow kind, which knows its records.
    std::unique_ptr<FlowReceiver> receiver_;

  private:
    uint16_t index_;
    FlowGroup& group_;
    FlowSender sender_;
    bool inGroup_ = false;
};
