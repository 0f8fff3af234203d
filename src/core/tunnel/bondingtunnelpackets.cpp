// The tunnel's door for data: packets from the tun or tap device into the flows, fragments from
// the channels into the flows' receivers, and the channels' acknowledged and lost fragments.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/byteorder.h"
#include "base/log.h"
#include "channel/datapacketheader.h"
#include "tunnel/bondingipflow.h"
#include "tunnel/bondingtunnel.h"
#include "tunnel/flowkey.h"

namespace {

using Packet = TunnelControlPacket;

constexpr size_t kSslFlowOffset = 8;
constexpr size_t kSslLengthOffset = 10;
constexpr size_t kSslFragmentOffset = 12;
constexpr uint64_t kMaxTagGapUs = 1000000;
constexpr uint64_t kUsPerMs = 1000;

}  // namespace

// The key is taken modulo the flows built: a count the handshake changed without a new session
// must not send every packet to a missing flow.
void BondingTunnel::onLocalPacket(const uint8_t* buffer, size_t length) {
    const size_t count = ipFlows_.size();
    if (count == 0) {
        LOG(logging::kError, "Got fragment for invalid flow");
        return;
    }
    const uint64_t key =
        tapFlag ? flow_hash_of_tap_frame(buffer, length) : flow_hash_of_buffer(buffer, length);
    BondingIPFlow* flow = ipFlows_[size_t(key % count)];
    // The peer's receiver stops the whole stream at a record it cannot take.
    if (length == 0 || length > flow->largestRecord()) {
        ++oversizedDrops;
        if (logPacketDrops)
            LOG(logging::kWarning, "{} Packet drop ({} bytes, the largest record is {})", name,
                length, flow->largestRecord());
        return;
    }
    const bool leads = flow->voteLeads(key);
    const int32_t unsent = flow->unsent();
    const int32_t last = flow->unsentAtLastTick;
    const int32_t queued = queuedTotal + (unsent >= last ? unsent - last : 0);
    if (udpDirectDrop && unsent >= last && uint32_t(unsent - last) > udpDirectDropThreshold &&
        is_ipv4_udp_packet(buffer, length)) {
        if (logPacketDrops)
            LOG(logging::kInfo, "{} UDP packet drop (direct drop)", name);
        return;
    }
    // Linear from nothing at the threshold to everything at threshold + "packetQueueLimit", and
    // only for the flow that holds the most of the queue: a flood must not starve the others.
    // Within that span only the conversation that leads the flow loses packets; beyond it the
    // whole flow does, so that the queue keeps its bound.
    const int32_t over = queued - packetDropThreshold;
    if (over > 0 && unsent >= heaviestUnsent &&
        (packetQueueLimit <= 0 || over >= packetQueueLimit ||
         (leads && std::rand() % packetQueueLimit < over))) {
        if (logPacketDrops)
            LOG(logging::kWarning, "{} Random packet drop ({}/{}/{})", name, queuedTotal,
                packetDropThreshold, packetQueueLimit);
        return;
    }
    if (flow->hasRoom(length + PacketFlow::kRecordHeadBytes)) {
        const uint64_t gap = now - flow->previousPacketTime;
        const auto tag = uint16_t(gap < kMaxTagGapUs ? gap / kUsPerMs : 0);
        flow->previousPacketTime = now;
        if (flow->writePacket(buffer, length, tag)) {
            heaviestUnsent = std::max(heaviestUnsent, flow->unsent());
            return;
        }
    }
    if (logPacketDrops)
        LOG(logging::kWarning, "{}Packet drop (queue full)", name);
}

bool BondingTunnel::deliverToFlow(uint16_t flowIndex, uint32_t fragment, const uint8_t* payload,
                                  size_t length) {
    if (flowIndex == DataPacketHeader::kNoFlow)
        return true;
    Flow* flow = flowAt(flowIndex);
    if (flow == nullptr) {
        LOG(logging::kError, "{} got packet for invalid flow {}", name, flowIndex);
        return true;
    }
    if (flow->receiver().receive(fragment, payload, length)) {
        receivedBytes += length;
        refusals_ = 0;
        return true;
    }
    if (++refusals_ > kMaxRefusals) {
        LOG(logging::kError, "Memory limit deadlock - resetting");
        refusals_ = 0;
        errors.requestRestart();
    }
    return false;
}

// The whole packet is consumed whatever it carries, so the control stream stays in step.
int BondingTunnel::onSslDataPacket(BondingChannel& channel, const uint8_t* packet, int available) {
    if (!channel.sslFallback) {
        LOG(logging::kInfo, "{} Remote is using SSL", channel.displayName(true));
        channel.sslFallback = true;
        if (channel.state == kChannelHandshake || channel.state == kChannelHandshake2)
            channel.setState(kChannelConnected);
    }
    if (available < Packet::kSslDataHeadBytes)
        return 0;
    const uint16_t flowIndex = Packet::be16(packet + kSslFlowOffset);
    const uint16_t length = Packet::be16(packet + kSslLengthOffset);
    const int size = Packet::kSslDataHeadBytes + length;
    if (available < size)
        return 0;
    uint16_t networkSequence;
    std::memcpy(&networkSequence, packet + Packet::kHeadBytes, sizeof networkSequence);
    if (flowIndex == DataPacketHeader::kNoFlow) {
        channel.queueAck(networkSequence);
        return size;
    }
    Flow* flow = flowAt(flowIndex);
    if (flow == nullptr) {
        LOG(logging::kError, "{}: got packet for invalid flow {}", channel.displayName(true),
            flowIndex);
        return size;
    }
    if (flow->receiver().receive(load_be32(packet + kSslFragmentOffset),
                                 packet + Packet::kSslDataHeadBytes, length))
        channel.queueAck(networkSequence);
    return size;
}

void BondingTunnel::onFlowAcknowledged(uint16_t flowIndex, uint32_t fragment) {
    Flow* flow = flowAt(flowIndex);
    if (flow == nullptr) {
        LOG(logging::kError, "Got acknowledgement for non-existing flow {}", flowIndex);
        return;
    }
    flow->sender().acknowledge(fragment);
    flow->sender().release();
}

bool BondingTunnel::resendFragment(uint16_t flowIndex, uint32_t fragment,
                                   BondingChannel* lostChannel) {
    if (flowIndex == DataPacketHeader::kNoFlow)
        return true;
    if (sendBudget > 0)
        --sendBudget;
    Flow* flow = flowAt(flowIndex);
    if (flow == nullptr) {
        LOG(logging::kInfo, "Trying to resend fragment with invalid flow");
        return true;
    }
    const std::optional<FragmentView> view = flow->sender().getFragment(fragment);
    if (!view)
        return true;
    for (BondingChannel* channel : connectedChannels)
        if (channel != lostChannel &&
            channel->sendDataPacket(flowIndex, fragment, view->data, view->length, false))
            return true;
    if (!forceRetransmits || connectedChannels.empty() ||
        (connectedChannels.front() == lostChannel && lostChannel->sslFallback))
        return false;
    for (BondingChannel* channel : connectedChannels)
        if (channel->sendDataPacket(flowIndex, fragment, view->data, view->length, true))
            return true;
    return false;
}
