#include "tunnel/bondingtunnel.h"

#include <algorithm>

#include "base/log.h"
#include "base/utilities.h"
#include "channel/datapacketheader.h"

namespace {

constexpr size_t kSessionLength = 32;

}  // namespace

BondingTunnel::BondingTunnel(EPollThread* thread) : thread_(thread) {
    now = uint64_t(monotonic_us());
    localSession = random_string(kSessionLength);
}

// The channels go first: they still report to the tunnel while they wind down.
BondingTunnel::~BondingTunnel() {
    channels.clear();
}

bool BondingTunnel::hasConnectedChannel() const {
    return std::any_of(channels.begin(), channels.end(),
                       [](const auto& channel) { return channel->state == kChannelConnected; });
}

// What a new session starts afresh: the control numbering, the group acknowledgement and every
// channel's window and estimates. The flows are not built yet, so none are rebuilt.
void BondingTunnel::resetSession() {
    if (hasConnectedChannel()) {
        LOG(logging::kError, "{} Cannot reset session with active channels", name);
        return;
    }
    sendBudget = 0;
    sendSequence = 0;
    receiveSequence = 0xffff;
    groupAckFill_ = 0;
    groupAckTargets_.clear();
    sentBytes = 0;
    for (const auto& channel : channels)
        channel->resetState();
}

void BondingTunnel::addError(int type, const std::string& message, bool restart) {
    errors.add(type, message, restart);
}

// The flows are not built yet: every index other than the no-flow one names no flow.
void BondingTunnel::onFlowAcknowledged(uint16_t flowIndex, uint32_t fragment) {
    (void)fragment;
    LOG(logging::kError, "Got acknowledgement for non-existing flow {}", flowIndex);
}

bool BondingTunnel::resendFragment(uint16_t flowIndex, uint32_t fragment,
                                   BondingChannel* lostChannel) {
    (void)fragment;
    (void)lostChannel;
    if (flowIndex == DataPacketHeader::kNoFlow)
        return true;
    if (sendBudget > 0)
        --sendBudget;
    LOG(logging::kInfo, "Trying to resend fragment with invalid flow");
    return true;
}

bool BondingTunnel::deliverToFlow(uint16_t flowIndex, uint32_t fragment, const uint8_t* payload,
                                  size_t length) {
    (void)fragment;
    (void)payload;
    (void)length;
    if (flowIndex != DataPacketHeader::kNoFlow)
        LOG(logging::kError, "{} got packet for invalid flow {}", name, flowIndex);
    return true;
}

void BondingTunnel::tick() {
    now = uint64_t(monotonic_us());
}

// Without flows there is nothing to queue the packet in: it is dropped.
void BondingTunnel::onLocalPacket(const uint8_t* buffer, size_t length) {
    (void)buffer;
    (void)length;
}
