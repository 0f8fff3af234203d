// A flow of IP packets (tun prefix included, or tap frames). Received packets leave the tunnel
// here, spaced out again as the sender saw them: each record's tag is the sender's gap to the
// flow's previous packet in milliseconds, and a packet that arrives sooner than that after its
// predecessor's release is held back for the difference, at most "maxDejitter" milliseconds.
#pragma once

#include <cstdint>

#include "tunnel/packetflow.h"

class BondingIPFlow : public PacketFlow {
  public:
    // The largest record: a tap frame with its prefix.
    static constexpr uint16_t kLargestRecordBytes = 1518;
    static constexpr uint32_t kReceiveLookahead = 16384;

    // `tunnel` provides the clock, "maxDejitter" and the way out; `cache` is its environment's.
    BondingIPFlow(uint16_t index, FlowGroup& group, BondingTunnel& tunnel, PacketCache& cache,
                  uint32_t fragmentSize, uint32_t queueLength);

    int kind() const override { return kIpFlow; }
    // Writes the packet to the tunnel's tap device in tap mode, else hands it to the environment
    // with its de-jitter delay. A packet that cannot be written is lost; the stream goes on.
    bool onPacket(const uint8_t* packet, size_t length, uint16_t tag) override;

    // The milliseconds to hold a packet with gap `tagMs` back at the tunnel's current time, or -1
    // when "maxDejitter" is 0; moves the schedule to the packet's release.
    int dejitterDelay(uint16_t tagMs);

    // When the flow's previous packet was queued (monotonic microseconds), for the next tag.
    uint64_t previousPacketTime = 0;

    // Counts a local packet of the conversation with flow key `key` in a majority vote over the
    // flow's packets; true when that conversation leads it. Conversations share a flow by their
    // hash, and the drop rules take from the one that fills it, not from a ping beside it.
    bool voteLeads(uint64_t key);

  private:
    // A lead this large is lost after as many packets of other conversations.
    static constexpr uint32_t kMaxLeaderVotes = 64;

    BondingTunnel& tunnel_;
    uint64_t leader_ = 0;
    uint32_t leaderVotes_ = 0;
    // When the previous packet is released (monotonic microseconds).
    uint64_t schedule_ = 0;
};
