// The scheduler of one group of flows: it serves the flows that have fragments to send round
// robin, one fragment per turn, and places each fragment on one of its channels, the best first,
// round robin, or always the same channel per flow (load balancer), optionally more than once.
// A channel slower than others takes a flow's fragment only when it arrives in time for the
// flow's order: the faster channels are busy with enough of the flow's fragments to hide its
// extra delay, or the tunnel's queue is at its drop bound and the fragment is excess.
// Its channel list is rebuilt from the tunnel's connected channels every few tens of
// milliseconds, ordered by preference and without the channels that are unusable for now.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tunnel/flowgroup.h"

class BondingChannel;
class BondingTunnel;
struct FragmentView;

class BondingQoSGroup : public FlowGroup {
  public:
    explicit BondingQoSGroup(BondingTunnel& tunnel);
    ~BondingQoSGroup() override = default;

    // Into the tunnel's error list: the flows' state mismatches.
    void reportError(const std::string& message, bool restart) override;

    // Rebuilds the channel list from `connected` (in the tunnel's channel order).
    void setChannels(const std::vector<BondingChannel*>& connected);
    // Sends up to `count` fragments; false when it stopped early: nothing to send, no channel,
    // no send budget left or no channel would take a fragment.
    bool sendFragments(uint32_t count);

    // The order of the rebuild: higher priority first, then the lower score of latency and
    // loss less a bonus for a high packet limit.
    static bool channelBefore(const BondingChannel* a, const BondingChannel* b);

    const std::vector<BondingChannel*>& channels() const { return channels_; }

    // Settings, bound to the tunnel's tables.
    bool distributePackets = true;
    bool loadBalancer = false;
    uint32_t maxConcurrentChannels = 0;  // 0: no limit
    uint32_t duplication = 0;            // extra copies of every fragment
    uint32_t maxLatencyOffset = 0;       // ms above the fastest channel; 0: off

    // Positions that persist from one call to the next.
    uint32_t currentChannel = 0;
    uint16_t currentFlow = 0;

  private:
    enum class Placement { kPlaced, kNoChannel, kTooLate };

    // The policies; false when the fragment found no channel.
    Placement sendInOrder(const Flow& flow, const FragmentView& fragment);
    bool sendBalanced(uint16_t flowIndex, const FragmentView& fragment);
    void sendCopies(uint16_t flowIndex, const FragmentView& fragment);
    void takeBack(Flow& flow, const FragmentView& fragment);
    bool unusable(const BondingChannel& channel, uint64_t minimumLatencyUs) const;
    // Per list position, the fragments the faster channels deliver in the time this channel's
    // extra delay takes, from the latencies and packet limits of now.
    void updateLeads();
    bool inTime(size_t position, const Flow& flow) const;

    BondingTunnel& tunnel_;
    std::vector<BondingChannel*> channels_;
    std::vector<uint64_t> leads_;
};
