/*
 * Delivers received IP packets to a tap device or the tunnel environment, and keeps two pieces of
 * state for the flow: the vote on which conversation dominates it, and the schedule from which a
 * packet's hold time follows. onPacket() asks dejitterDelay() only on the environment path, so tap
 * frames leave without a delay.
 */
#include "tunnel/bondingipflow.h"

#include <algorithm>

#include "base/log.h"
#include "tunnel/bondingtunnel.h"
#include "tunnel/bondingtunneltapdevice.h"
#include "tunnel/tunnelenvironment.h"

namespace {

constexpr uint64_t kUsPerMs = 1000;

}  // namespace

BondingIPFlow::BondingIPFlow(uint16_t index, FlowGroup& group, BondingTunnel& tunnel,
                             PacketCache& cache, uint32_t fragmentSize, uint32_t queueLength)
    : PacketFlow(index, group, tunnel, cache, fragmentSize, queueLength, kReceiveLookahead,
                 kLargestRecordBytes),
      tunnel_(tunnel) {}

bool BondingIPFlow::voteLeads(uint64_t key) {
    // For the keys A, B, B, the first packet makes A leader with one vote, the second takes that
    // vote away and gets false, and the third makes B leader and gets true.
    if (leaderVotes_ == 0)
        leader_ = key;
    if (key == leader_) {
        leaderVotes_ = std::min(leaderVotes_ + 1, kMaxLeaderVotes);
        return true;
    }
    --leaderVotes_;
    return false;
}

bool BondingIPFlow::onPacket(const uint8_t* packet, size_t length, uint16_t tag) {
    bool written = false;
    if (tunnel_.tapFlag && tunnel_.tapDevice)
        written = tunnel_.tapDevice->writePacket(packet, length);
    else if (tunnel_.environment != nullptr)
        written = tunnel_.environment->deliverPacket(packet, length, dejitterDelay(tag));
    if (!written)
        LOG(logging::kError, "Failed to write packet to tunnel environment!");
    return true;
}

// A schedule in the future makes the elapsed time wrap to a huge number: a packet that arrives
// while its predecessor is still held goes out at once, behind it.
int BondingIPFlow::dejitterDelay(uint16_t tagMs) {
    if (tunnel_.maxDejitter == 0)
        return -1;
    const uint64_t now = tunnel_.now;
    const uint64_t elapsedMs = (now - schedule_) / kUsPerMs;
    if (elapsedMs >= tagMs) {
        schedule_ = now - kUsPerMs;
        return 0;
    }
    // With a tag of 10 and 4 ms elapsed, the delay is 6 unless "maxDejitter" is lower, and the
    // schedule moves 5 ms ahead.
    const uint64_t delayMs = std::min<uint64_t>(tagMs - elapsedMs, tunnel_.maxDejitter);
    schedule_ = now + (delayMs - 1) * kUsPerMs;
    return static_cast<int>(delayMs);
}
