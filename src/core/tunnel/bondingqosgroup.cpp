#include "tunnel/bondingqosgroup.h"

#include <algorithm>
#include <limits>

#include "base/log.h"
#include "channel/bondingchannel.h"
#include "tunnel/bondingtunnel.h"
#include "tunnel/flow.h"

namespace {

constexpr int kFlowGroupErrorType = 4;
constexpr int kFlowDesyncErrorType = 2;
constexpr uint64_t kUsPerMs = 1000;
constexpr uint64_t kUsPerSecond = 1000000;
// Packets per second of limit that weigh as much as one microsecond of latency.
constexpr int64_t kLimitPerLatencyUs = 50;
constexpr float kLossWeight = 100.0f;
constexpr size_t kNoMark = std::numeric_limits<size_t>::max();

// Lower is better. Compared signed: a fast channel with a high limit scores below zero and
// must not wrap round to the worst place.
int64_t channel_score(const BondingChannel& channel) {
    const auto loss = static_cast<int64_t>(channel.lossLastMinute * kLossWeight);
    return static_cast<int64_t>(channel.stats()->currentLatency) + loss -
           channel.packetLimit / kLimitPerLatencyUs;
}

bool offer(BondingChannel& channel, uint16_t flowIndex, const FragmentView& fragment) {
    return channel.sendDataPacket(flowIndex, fragment.number, fragment.data, fragment.length,
                                  false);
}

}  // namespace

BondingQoSGroup::BondingQoSGroup(BondingTunnel& tunnel) : tunnel_(tunnel) {}

void BondingQoSGroup::reportError(const std::string& message, bool restart) {
    tunnel_.addError(kFlowGroupErrorType, message, restart);
}

bool BondingQoSGroup::channelBefore(const BondingChannel* a, const BondingChannel* b) {
    if (a->priority != b->priority)
        return a->priority > b->priority;
    return channel_score(*a) < channel_score(*b);
}

bool BondingQoSGroup::unusable(const BondingChannel& channel, uint64_t minimumLatencyUs) const {
    const uint64_t latency = channel.stats()->currentLatency;
    if (channel.maximumLatency != 0 && latency > channel.maximumLatency * kUsPerMs)
        return true;
    if (channel.lossLastSecond > channel.maximumPacketloss)
        return true;
    return maxLatencyOffset != 0 && latency > minimumLatencyUs + maxLatencyOffset * kUsPerMs;
}

void BondingQoSGroup::setChannels(const std::vector<BondingChannel*>& connected) {
    channels_.assign(connected.begin(), connected.end());
    // At least one entry per channel kept; sized here, so that placing never allocates.
    leads_.resize(channels_.size());
    if (channels_.empty())
        return;
    uint64_t minimumLatency = std::numeric_limits<uint64_t>::max();
    for (const BondingChannel* channel : channels_)
        minimumLatency = std::min(minimumLatency, channel->stats()->currentLatency);
    // The load balancer keeps the tunnel's order, so that a flow stays on its channel.
    if (!loadBalancer)
        std::sort(channels_.begin(), channels_.end(), channelBefore);
    // From the worst up; the last channel stays, however bad, so that something still goes out.
    for (size_t i = channels_.size(); i-- > 0 && channels_.size() >= 2;)
        if (unusable(*channels_[i], minimumLatency))
            channels_.erase(channels_.begin() + static_cast<std::ptrdiff_t>(i));
    if (maxConcurrentChannels != 0 && maxConcurrentChannels < channels_.size())
        channels_.resize(maxConcurrentChannels);
}

// A latency within the channel's jitter allowance of a faster one counts as the same, so that
// equal links are still taken in turn.
void BondingQoSGroup::updateLeads() {
    for (size_t c = 0; c < channels_.size(); ++c) {
        const uint64_t latency = channels_[c]->stats()->currentLatency;
        const uint64_t jitter = uint64_t(channels_[c]->baseLatencyThreshold) * kUsPerMs;
        uint64_t lead = 0;
        for (const BondingChannel* faster : channels_) {
            const uint64_t fasterLatency = faster->stats()->currentLatency;
            if (fasterLatency + jitter >= latency || faster->packetLimit <= 0)
                continue;
            // Half the round trips' difference: the extra one-way delay.
            lead += uint64_t(faster->packetLimit) * (latency - fasterLatency) / 2 / kUsPerSecond;
        }
        leads_[c] = lead;
    }
}

bool BondingQoSGroup::inTime(size_t position, const Flow& flow) const {
    const uint64_t lead = leads_[position];
    return lead == 0 || uint64_t(std::max(flow.unsent(), 0)) >= lead ||
           tunnel_.queuedTotal >= tunnel_.packetDropThreshold;
}

BondingQoSGroup::Placement BondingQoSGroup::sendInOrder(const Flow& flow,
                                                        const FragmentView& fragment) {
    const size_t count = channels_.size();
    if (distributePackets)
        currentChannel = static_cast<uint32_t>((currentChannel + 1) % count);
    bool late = false;
    for (size_t tried = 0; tried < count; ++tried) {
        if (!inTime(currentChannel, flow))
            late = true;
        else if (offer(*channels_[currentChannel], flow.index(), fragment))
            return Placement::kPlaced;
        currentChannel = static_cast<uint32_t>((currentChannel + 1) % count);
    }
    // Round again to where it began, so that the next fragment starts on the same channel.
    return late ? Placement::kTooLate : Placement::kNoChannel;
}

bool BondingQoSGroup::sendBalanced(uint16_t flowIndex, const FragmentView& fragment) {
    return offer(*channels_[flowIndex % channels_.size()], flowIndex, fragment);
}

// A channel that takes a copy is offered the next one too; one that refuses passes the offer on,
// until it has gone once round the list.
void BondingQoSGroup::sendCopies(uint16_t flowIndex, const FragmentView& fragment) {
    size_t position = currentChannel;
    for (uint32_t copies = 0; copies < duplication;) {
        if (offer(*channels_[position], flowIndex, fragment)) {
            ++copies;
            continue;
        }
        position = (position + 1) % channels_.size();
        if (position == currentChannel)
            return;
    }
}

void BondingQoSGroup::takeBack(Flow& flow, const FragmentView& fragment) {
    if (!flow.undoSend(fragment.number))
        LOG(logging::kError, "could not undo last send!");
}

bool BondingQoSGroup::sendFragments(uint32_t count) {
    if (activeCount() == 0 || channels_.empty())
        return false;
    if (!distributePackets)
        currentChannel = 0;
    if (count == 0)
        return true;
    updateLeads();
    size_t lastCount = activeCount();
    size_t failMark = kNoMark;
    for (uint32_t turns = 0;;) {
        // A resend may have taken the budget below zero.
        if (tunnel_.sendBudget <= 0)
            return false;
        if (currentFlow >= activeCount())
            currentFlow = 0;
        --tunnel_.sendBudget;
        Flow& flow = *activeAt(currentFlow);
        flow.flush();
        const std::optional<FragmentView> fragment = flow.nextFragment();
        if (!fragment) {
            tunnel_.addError(kFlowDesyncErrorType, "Flow desync, could not get next fragment",
                             true);
            return false;
        }
        Placement placement = Placement::kPlaced;
        if (!loadBalancer) {
            placement = sendInOrder(flow, *fragment);
            if (placement == Placement::kPlaced) {
                sendCopies(flow.index(), *fragment);
                // Only a whole round of flows too late for every channel ends the call.
                failMark = kNoMark;
            }
        } else if (!sendBalanced(flow.index(), *fragment)) {
            placement = Placement::kTooLate;
        }
        if (placement == Placement::kNoChannel) {
            takeBack(flow, *fragment);
            return false;
        }
        if (placement == Placement::kTooLate) {
            takeBack(flow, *fragment);
            // Other flows still get their turn; failing twice at the same place ends the call.
            if (failMark == currentFlow)
                return false;
            if (failMark == kNoMark || failMark >= activeCount()) {
                failMark = currentFlow;
            } else if (activeCount() != lastCount) {
                if (activeCount() == 0)
                    return false;
                lastCount = activeCount();
                continue;
            }
        }
        if (activeCount() == lastCount) {
            ++currentFlow;
        } else {
            // A flow left or joined, which moved another one into the current position.
            lastCount = activeCount();
            if (failMark != kNoMark && failMark >= activeCount())
                failMark = kNoMark;
        }
        if (activeCount() == 0)
            return false;
        if (++turns == count)
            return true;
    }
}
