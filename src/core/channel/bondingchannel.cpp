/*
 * Runs one link of a bonded tunnel: it numbers and sends packets within a token budget,
 * acknowledges what arrives, hands lost packets back to the tunnel for resending, and fits the
 * packet rate to loss and latency. Packets sent but not settled form a window in packetTable from
 * windowTail up to the low 16 bits of sendCounter; ackedHead lies just past the newest
 * acknowledged one. Sending, receiving and acknowledging update this state between ticks and call
 * wake(). The tick refills tokens, closes the measuring periods, adjusts the limit, sweeps the
 * window, sends acknowledgements and works out when it is next due. Times are microseconds taken
 * from tunnel->now.
 */
#include "channel/bondingchannel.h"

#include <arpa/inet.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "base/log.h"
#include "channel/bondingchannelcontrolconnection.h"
#include "channel/datapacketheader.h"

namespace {

constexpr int kHashModeDefault = 0;

// The member's type is lost in the void pointer, so the tag in `type` must match the field; the
// compiler cannot check it.
void add_entry(ConfigurationValues& set, void* member, uint32_t type, const char* key,
               const char* description, uint32_t access, void* extra = nullptr) {
    set.addEntry({member, type, key, description, access, extra});
}

}  // namespace

const char* channel_state_name(int state) {
    switch (state) {
        case kChannelDisconnected:
            return "disconnected";
        case kChannelConnecting:
            return "connecting";
        case kChannelHandshake:
        case kChannelHandshake2:
            return "handshake";
        case kChannelConnected:
            return "connected";
        case kChannelStalled:
            return "stalled";
        default:
            return "Unknown";
    }
}

const char* tunnel_error_text(int code) {
    // The position in the table is the error code, so a new text belongs at the end; 0 to 9 are
    // known, 10 gives the fallback.
    static constexpr const char* kTexts[] = {
        "No Error",
        "Connection failed",
        "Connection was closed remotely",
        "Invalid session id",
        "Handshake failed",
        "Authentication failed",
        "Tunnel Negotiation failed",
        "Remote certificate could not be validated",
        "Bad server response",
        "Could not bind to interface",
    };
    if (code < 0 || code >= int(std::size(kTexts)))
        return "Unknown error code";
    return kTexts[code];
}

BondingChannel::BondingChannel(ChannelHost* owner, uint32_t channelIndex)
    : index(channelIndex), tunnel(owner), hashFunction(select_packet_hash(kHashModeDefault)) {
    // Reads the tunnel's clock, so `owner` must not be null.
    resetState();
    registerSettings();
    controlConnection = new BondingChannelControlConnection(*this);
    wake();
}

// Ties setting keys to fields of this object by address. Entries added to `a` belong to the
// section registered under "advancedSettings" in `s`; the last argument of an entry says who may
// access it.
void BondingChannel::registerSettings() {
    using V = ConfigurationValue;
    ConfigurationValues& s = settings;
    ConfigurationValues& a = advancedSettings;
    add_entry(s, &name, V::kString, "name", "Optional name used in logging", kMaskAll);
    add_entry(s, &a, V::kSection, "advancedSettings", "", kMaskAll);
    add_entry(s, &priority, V::kInt32, "priority", "Changes preference of the interface", kMaskAll);
    add_entry(s, &maximumLatency, V::kUint32, "maximumLatency",
              "Specifies the maximum latency before a channel is considered unusable.", kMaskAll);
    add_entry(s, &minBandwidth, V::kUint32, "minBandwidth",
              "Minimum bandwidth for this interface in MBit.", kMaskAll);
    add_entry(s, &maxBandwidth, V::kUint32, "maxBandwidth",
              "Maximum bandwidth for this interface in MBit. A value of 0 means no limit.",
              kMaskAll);
    add_entry(s, &remoteSettings, V::kRemoteSection, "remoteSettings",
              "Remote settings for this channel. Properties are only available if channel is "
              "connected. Tunnel/Channel must be reconnected for changes to take effect.",
              kMaskLocalWeb, &remoteSettingsValues);
    add_entry(s, &maximumPacketloss, V::kFloat, "maximumPacketloss",
              "Maximum amount of packet loss before the interface is considered unusable.",
              kMaskAll);
    add_entry(a, &packetlossThreshold, V::kFloat, "packetlossThreshold",
              "Maximum amount of packet loss (%) before congestion control reduces throughput. "
              "Use low values (<0.02) for stable lines, 0.10-0.20 for mobile.",
              kMaskAll);
    add_entry(a, &baseLatencyThreshold, V::kUint32, "baseLatencyThreshold",
              "Amount of jitter in ms that is ignored by congestion control.", kMaskAll);
    add_entry(a, &maxPacketIncrease, V::kUint32, "maxPacketIncrease",
              "Maximum step size for packet limit when incrementing bandwidth capacity", kMaskAll);
    add_entry(a, &packetLimit, V::kInt32, "packetLimit",
              "Maximum number of packets per second. This value is adjusted automatically if "
              "congestion control is enabled.",
              kMaskAll);
    add_entry(a, &congestionControl, V::kBool, "congestionControl",
              "Enables automatic bandwidth detection based on latency & packet loss.", kMaskAll);
    add_entry(a, &optimalLatencyMultiplier, V::kFloat, "optimalLatencyMultiplier",
              "Tweak variable for congestion control.", kMaskAll);
    add_entry(a, &latencyThresholdMultiplier, V::kFloat, "latencyThresholdMultiplier",
              "Tweak variable for congestion control.", kMaskAll);
    add_entry(a, &retransmitDelay, V::kUint32, "retransmitDelay",
              "Time in ms until an unacknowledged packet is considered lost. A low value might "
              "can cause out of order packets to be wrongfully resent.",
              kMaskAll);
    add_entry(a, &latencyThrottle, V::kBool, "latencyThrottle",
              "Throttle throughput if latency exceeds optimal range", kMaskAll);
    add_entry(a, &bandwidthIncreaseFactor, V::kFloat, "bandwidthIncreaseFactor",
              "Specifies the step size for bandwidth detection. Larger values mean faster "
              "bandwidth changes, useful on shared media. A too large value however causes "
              "oscillation and excessive packet loss",
              kMaskAll);
    add_entry(a, &lowIdleLatency, V::kBool, "lowIdleLatency",
              "Experimental filter that removes peaks when estimating idle latency.", kMaskAll);
    add_entry(a, &latencyFastReduce, V::kBool, "latencyFastReduce",
              "If latency exceeds optimal latency threshold, reduce maximum bandwidth to a prior "
              "known value.",
              kMaskAll);
    add_entry(a, &earlyStallDetection, V::kBool, "earlyStallDetection",
              "Stops the channel from being used when the interface might be disconnected.",
              kMaskAll);
    add_entry(a, &quickReconnectOnStall, V::kBool, "quickReconnectOnStall",
              "Reconnects the channel when control connection is stalled but UDP data is still "
              "coming in. Experimental workaround!",
              kMaskAll);
    add_entry(s, &minRemoteBandwidth, V::kUint32, "minRemoteBandwidth",
              "Minimum bandwidth (downstream) for this interface in MBit.", kMaskAll);
    add_entry(s, &maxRemoteBandwidth, V::kUint32, "maxRemoteBandwidth",
              "Maximum bandwidth (downstream) for this interface in MBit. A value of 0 means no "
              "limit.",
              kMaskAll);
    add_entry(s, &preferTCP, V::kBool, "preferTCP", "Transport data via TCP instead of UDP.",
              kMaskAll);
    add_entry(s, &preferSSL, V::kBool, "preferSSL", "Transport data via SSL instead of UDP.",
              kMaskAll);
    add_entry(s, &enabled, V::kBool, "enabled", "Enables or disables the use of this interface.",
              kMaskLocalWeb);
    add_entry(s, &interface, V::kString, "interface", "The interface to be utilized", kMaskLocal);
    add_entry(s, &serverHostOverride, V::kString, "serverHostOverride", "", kMaskLocal);
    add_entry(s, &serverPortOverride, V::kString, "serverPortOverride", "", kMaskLocal);
    add_entry(a, &udpSendBufferSize, V::kInt32, "udpSendBufferSize", "", kMaskAll);
    add_entry(a, &udpRecvBufferSize, V::kInt32, "udpRecvBufferSize", "", kMaskAll);
}

// The first that is set wins: the name, then the interface, then the index, as in "office/eth0"
// with the tunnel in front.
std::string BondingChannel::displayName(bool withTunnel) const {
    std::string text;
    if (withTunnel)
        text = (tunnel != nullptr ? tunnel->name : std::string("<Unknown>")) + "/";
    if (!name.empty())
        return text + name;
    if (!interface.empty())
        return text + interface;
    return text + std::to_string(index);
}

const std::string& BondingChannel::serverHost() const {
    return serverHostOverride.empty() ? tunnel->serverHost : serverHostOverride;
}

// Starts counting afresh for a new connection with an empty window: counter, tail and head all at
// 0. Packets still in the table are forgotten, not handed back. The packet limit is not touched,
// so the rate found earlier carries over.
void BondingChannel::resetState() {
    const uint64_t now = tunnel->now;
    tickCount = 10;
    connectedSeconds = 0;
    bandwidthDamping = 0;
    reconnectBackoff = 0;
    pendingAckCount = 0;
    sendCounter = 0;
    receiveCounter = 0;
    windowTail = 0;
    ackedHead = 0;
    budgetWindowStart = 0;
    budgetCredited = 0;
    lossLastMinute = lossLastSecond = 0;
    stats_ = ChannelStats{};
    // The number after 0xFFFF wraps to 0, so a first packet numbered 0 does not count as a gap.
    lastAckedReceived = 0xFFFF;
    packetTable.fill(SentPacketSlot{});
    history.fill(RateHistoryEntry{});
    historyIndex = 0;
    minuteSentSum = minuteLostSum = secondSentSum = secondLostSum = 0;
    // Counted from now, or silence before this connection would weigh in the timeouts.
    lastAckTime = lastReceiveTime = lastSendTime = lastDataSendTime = now;
}

namespace {

constexpr uint16_t kNoFlow = DataPacketHeader::kNoFlow;
constexpr size_t kSslDataHeadBytes = TunnelControlPacket::kSslDataHeadBytes;
constexpr uint16_t kHalfSequenceSpace = 0x8000;
constexpr uint64_t kUsPerMs = 1000;
constexpr uint64_t kStepUs = 50000;
constexpr uint64_t kSecondUs = 1000000;
constexpr uint64_t kHalfSecondUs = 500000;
constexpr uint64_t kBudgetWindowUs = 500000;
constexpr int kMaxOldSlotsPerSweep = 1001;
// About 76 hours. A send time later than the current one also lands beyond it, because the
// unsigned difference wraps to a huge number.
constexpr uint64_t kImplausibleAgeUs = uint64_t(1) << 38;
// An overtaken packet is given up once it is older than the steady latency plus this many
// deviations of the samples, but never sooner than "retransmitDelay" beyond the latency...
constexpr uint64_t kLossWaitDeviations = 4;
// ...and, after a spike of the latency, never later than this beyond it.
constexpr uint64_t kMaxLossWaitUs = 100000;
constexpr int kTimestampErrorType = 3;
// The head of 2 bytes plus one range of 3.
constexpr int32_t kGroupEntryMinRoom = 5;
constexpr int32_t kGroupEntryHeadBytes = 2;
constexpr int32_t kGroupRangeBytes = 3;
// The run length travels in a single byte.
constexpr int kMaxRun = 255;
constexpr int kMaxRanges = 255;
// One second of history at 50 ms a step.
constexpr int kSecondEntries = 20;
constexpr float kMaxThrottle = 0.5f;
constexpr int32_t kTokensPerTickDivisor = 250;  // 4 ms worth per tick
constexpr int32_t kTokenReserveDivisor = 25;    // 40 ms worth held back at most
constexpr uint64_t kFastReduceShortLatencyUs = 275000;
constexpr uint64_t kFastReduceMaxLatencyUs = 29999999;
// One 50 ms entry for every 25 ms of latency, so the look-back covers twice the latency.
constexpr uint64_t kFastReduceUsPerEntry = 25000;
constexpr int kFastReduceShortLookBack = 10;
constexpr int kFastReduceScanEntries = 40;
constexpr uint32_t kFastReduceDamping = 10;
constexpr uint32_t kDecreaseDamping = 3;
constexpr uint32_t kMaxIncreaseDamping = 10;
constexpr int32_t kPacketsPerMbit = 95;
constexpr int32_t kMinPacketLimit = 50;

// a is at or after b in the modular sequence space.
bool at_or_after(uint16_t a, uint16_t b) {
    return uint16_t(a - b) < kHalfSequenceSpace;
}

// A float result as a packet count: truncated, saturated, and 0 for NaN, so that no user
// multiplier can make the conversion undefined.
int32_t to_count(double value) {
    if (!(value == value))
        return 0;
    return int32_t(std::clamp(value, double(INT32_MIN), double(INT32_MAX)));
}

// Adding the table size once brings a negative index back into range: -3 becomes the third slot
// from the end. Enough for looking back by at most one full round.
uint16_t history_slot(int index) {
    return uint16_t((index + int(BondingChannel::kHistoryEntries)) %
                    int(BondingChannel::kHistoryEntries));
}

}  // namespace

void BondingChannel::tick() {
    const uint64_t now = tunnel->now;
    const int32_t limitAtTickStart = packetLimit;
    // Taken once, so that the refill, the fast reduction and the congestion control of one tick
    // judge by the same marks.
    const LatencyMarks marks = latencyMarks();
    const uint32_t budget = refillTokens(marks);
    const bool stepEnded = stats_.step.close(now, kStepUs, stats_.total);
    if (stepEnded) {
        recordHistory(limitAtTickStart);
        if (latencyFastReduce)
            reduceToEarlierLimit(marks);
        ++tickCount;
    }
    const bool linkUp = state == kChannelConnected || state == kChannelStalled;
    // close() stands first so that the period ends on time while the link is down too; only the
    // count of seconds depends on the link.
    if (stats_.second.close(now, kSecondUs, stats_.total) && linkUp)
        ++connectedSeconds;
    if (stats_.halfSecond.close(now, kHalfSecondUs, stats_.total)) {
        controlCongestion(budget, marks);
        applyBandwidthBounds();
    }
    sweepSendWindow();
    if (linkUp) {
        // With redundantAcks the numbers stay in the list, from which writeGroupAckEntry takes
        // them.
        if (pendingAckCount > 0 && !tunnel->redundantAcks)
            sendPendingAcks();
        checkTimeouts();
        checkEnabled();
    }
    // Past the connecting state a channel cannot outlive its control connection.
    if (state > kChannelConnecting && controlConnection->descriptor() == -1)
        setState(kChannelDisconnected);
    stepState(stepEnded);
    // Comes last because the steps above move the window, the tokens and the periods it is worked
    // out from.
    nextTickTime = nextDueTime();
}

// The earliest moment at which a tick would have work: a period ending, a token to refill, a
// packet to give up or a timeout. A condition added to the tick needs its time here as well, or it
// may be noticed only at the next period end.
uint64_t BondingChannel::nextDueTime() const {
    const uint64_t now = tunnel->now;
    uint64_t due = std::min({stats_.step.start + kStepUs, stats_.halfSecond.start + kHalfSecondUs,
                             stats_.second.start + kSecondUs});
    const uint16_t next = uint16_t(sendCounter);
    if (state != kChannelConnected && state != kChannelStalled)
        return windowTail != next ? now : due;  // the window goes back in full, retried
    if (pendingAckCount > 0 && !tunnel->redundantAcks)
        return now;
    const int32_t tokenCap = packetLimit / kTokenReserveDivisor;
    // The time one token takes: 500 us at 2000 packets per second. The minimum of 1 keeps a limit
    // above a million from making the channel due without pause.
    if (packetLimit > 0 && sendTokens < tokenCap)
        due = std::min(due, now + std::max<uint64_t>(1, kSecondUs / uint64_t(packetLimit)));
    const SentPacketSlot& oldest = packetTable[windowTail];
    if (windowTail != next && oldest.state == SentPacketSlot::kInFlight) {
        uint64_t lost = UINT64_MAX;
        // Only a packet overtaken by an acknowledged one can be lost by age alone; without that,
        // just the latency limit below applies.
        if (windowTail != ackedHead)
            lost = oldest.sentAt + lossAge();
        if (stats_.idleLatency != 0) {
            const float limit = handBackLimit();
            // The sweep wants an age above the limit, so the packet is due one microsecond after
            // reaching it.
            const uint64_t age = limit > 0 ? uint64_t(limit) + 1 : 0;
            lost = std::min(lost, oldest.sentAt + age);
        }
        // Due and still there: the tunnel refused it or the sweep stopped at its cap.
        if (lost <= now)
            return now;
        due = std::min(due, lost);
    }
    if (state == kChannelConnected && earlyStallDetection && stats_.currentLatency != 0 &&
        stats_.inTransit != 0)
        due = std::min(due, lastAckTime + uint64_t(maximumLatency) * kUsPerMs);
    due = std::min(due, std::min(lastAckTime, lastReceiveTime) + timeoutUs() + 1);
    return std::max(due, now);
}

bool BondingChannel::sendDataPacket(uint16_t flow, uint32_t fragment, const uint8_t* payload,
                                    int32_t length, bool forced) {
    // Packets without a flow may pass before the channel is connected; flow data may not.
    if (flow != kNoFlow && state != kChannelConnected)
        return false;
    // A forced packet skips this test but still costs a token below, so the balance can fall below
    // zero and the next refills pay it off.
    if (!forced && sendTokens <= 0)
        return false;
    const uint16_t sequence = uint16_t(sendCounter);
    // A window over the whole table would overwrite the oldest packet still in flight.
    if (uint16_t(sequence - windowTail) == kPacketTableSize - 1 || length < 0)
        return false;
    SentPacketSlot& slot = packetTable[sequence];
    if (sslFallback) {
        if (!sendOverControl(sequence, flow, fragment, payload, length))
            return false;
    } else {
        sendKeyBlock.setPacketCounter(sendCounter);
        if (dataTransport == nullptr ||
            !dataTransport->sendDataPacket(sequence, flow, fragment, payload, size_t(length))) {
            // Dropping the tokens stops further unforced attempts until a refill, instead of
            // trying a transport that just refused again for each packet.
            sendTokens = 0;
            wake();  // for the refill
            return false;
        }
    }
    const uint64_t now = tunnel->now;
    // Slot and counters change only once the packet was taken, so a refused one leaves no gap in
    // the numbers for the peer to count as loss.
    slot = {SentPacketSlot::kInFlight, flow, fragment, now};
    tunnel->sentBytes += uint64_t(length);
    ++sendCounter;
    --sendTokens;
    ++stats_.total.sent;
    lastSendTime = now;
    // The first packet after an empty window restarts the acknowledgement clock; otherwise the
    // idle time before it would look like missing acknowledgements.
    if (++stats_.inTransit == 1 && state == kChannelConnected)
        lastAckTime = now;
    if (flow != kNoFlow)
        lastDataSendTime = now;
    wake();
    return true;
}

bool BondingChannel::sendOverControl(uint16_t sequence, uint16_t flow, uint32_t fragment,
                                     const uint8_t* payload, int32_t length) {
    // Must precede the copy, since the packet is built in a fixed buffer on the stack.
    if (size_t(length) > kUdpMaxPayload) {
        LOG(logging::kInfo, "packet buffer too small!");
        return false;
    }
    uint8_t packet[kSslDataHeadBytes + kUdpMaxPayload];
    TunnelControlPacket::writeHead(packet, 0, ControlPacketType::SslData);
    TunnelControlPacket::storeBe16(packet + 6, sequence);
    TunnelControlPacket::storeBe16(packet + 8, flow);
    TunnelControlPacket::storeBe16(packet + 10, uint16_t(length));
    // The fragment number goes out high half first: 0x00012345 as 0x0001 and 0x2345.
    TunnelControlPacket::storeBe16(packet + 12, uint16_t(fragment >> 16));
    TunnelControlPacket::storeBe16(packet + 14, uint16_t(fragment));
    if (length > 0)
        memcpy(packet + kSslDataHeadBytes, payload, size_t(length));
    if (controlConnection->sendControlPacket(packet, int(kSslDataHeadBytes) + length, true))
        return true;
    sendTokens = 0;
    wake();
    return false;
}

// Settles one packet by the state of its slot. Without a sample the flow is told and the slot
// marked, but latency, head and timeouts stay as they are, because the time says nothing about
// this link; a later acknowledgement with a sample can still complete the slot. An acknowledgement
// for a free or already settled slot has no effect beyond the wake.
void BondingChannel::onPacketAcknowledged(uint16_t sequence, bool withSample) {
    SentPacketSlot& slot = packetTable[sequence];
    const uint64_t now = tunnel->now;
    wake();
    const uint64_t rtt = now - slot.sentAt;
    switch (slot.state) {
        case SentPacketSlot::kInFlight:
        case SentPacketSlot::kAckedElsewhere:
            if (!withSample) {
                if (slot.state == SentPacketSlot::kInFlight && slot.flow != kNoFlow)
                    tunnel->onFlowAcknowledged(slot.flow, slot.fragment);
                if (slot.state == SentPacketSlot::kInFlight)
                    slot.state = SentPacketSlot::kAckedElsewhere;
                return;
            }
            if (slot.flow != kNoFlow)
                tunnel->onFlowAcknowledged(slot.flow, slot.fragment);
            updateLatency(rtt, slot.flow == kNoFlow);
            // The head moves only forward: at 121, an acknowledgement of 130 takes it to 131, one
            // of 105 changes nothing.
            if (at_or_after(uint16_t(sequence + 1), ackedHead))
                ackedHead = uint16_t(sequence + 1);
            lastAckTime = lastReceiveTime = now;
            // The slot stays in the window, and in inTransit, until the tail passes it in
            // retireOverdue.
            slot.state = SentPacketSlot::kAcked;
            return;
        // The packet was already counted as lost and taken off inTransit when it was handed back,
        // so neither is touched here.
        case SentPacketSlot::kHandedBack:
            if (slot.flow != kNoFlow)
                tunnel->onFlowAcknowledged(slot.flow, slot.fragment);
            // Given up too soon: the deviation learns from it, so that the wait grows.
            trackVariation(rtt);
            stats_.currentLatency = (stats_.currentLatency + rtt) / 2;
            // Freed so that a second acknowledgement of the same packet is ignored.
            slot.state = SentPacketSlot::kFree;
            return;
        default:
            return;
    }
}

// Pings follow the idle line; data packets can only pull the idle latency down, and only with
// the low-idle filter.
void BondingChannel::updateLatency(uint64_t rtt, bool ping) {
    uint64_t& idle = stats_.idleLatency;
    uint64_t& current = stats_.currentLatency;
    // Without the filter a spike is damped, not ignored: at an idle latency of 20 ms, a ping of 40
    // gives (60 + 40) / 4 = 25, while one of 100, being at least three times as long, gives (140 +
    // 100) / 8 = 30. With the filter, a ping of twice the idle latency or more is left out.
    if (ping) {
        if (idle == 0)
            idle = rtt;
        else if (!lowIdleLatency)
            idle = rtt < 3 * idle ? (3 * idle + rtt) / 4 : (7 * idle + rtt) / 8;
        else if (rtt < 2 * idle)
            idle = (3 * idle + rtt) / 4;
    }
    trackVariation(rtt);
    current = (rtt + current) / 2;
    // Data acknowledged before the first ping supplies a starting value, since 0 means that no
    // idle latency is known.
    if (idle == 0)
        idle = current;
    else if (lowIdleLatency && current < idle)
        idle = current;
}

// The first sample has nothing to deviate from: until others follow, "retransmitDelay" alone
// holds.
void BondingChannel::trackVariation(uint64_t rtt) {
    uint64_t& steady = stats_.steadyLatency;
    uint64_t& variation = stats_.latencyVariation;
    if (steady == 0) {
        steady = rtt;
        return;
    }
    // The smaller is taken from the larger, as an unsigned difference below zero would wrap.
    const uint64_t deviation = rtt > steady ? rtt - steady : steady - rtt;
    // Uses the deviation from the old steady value, so `steady` must change last. With steady
    // 20000, variation 2000 and a sample of 28000, the deviation is 8000, the variation becomes
    // 3500 and steady 21000.
    variation = (3 * variation + deviation) / 4;
    steady = (7 * steady + rtt) / 8;
}

// How long an overtaken packet may stay unacknowledged before it counts as lost: queueing on a
// busy link varies the latency by more than "retransmitDelay".
uint64_t BondingChannel::lossAge() const {
    const uint64_t current = stats_.currentLatency;
    const uint64_t expected = stats_.steadyLatency + kLossWaitDeviations * stats_.latencyVariation;
    const uint64_t floor = current + uint64_t(retransmitDelay) * kUsPerMs;
    // At a current and steady latency of 30 ms, a variation of 5 ms and a delay of 10 ms, the
    // floor is 40 and the expectation 50, so the wait is 50 ms. A variation of 50 ms would expect
    // 230, which is cut to 130. A delay above 100 ms overrides that cut.
    return std::max(floor, std::min(expected, current + kMaxLossWaitUs));
}

// Overtaken packets go first; those after the newest acknowledged one are looked at only if no
// resend was refused and an idle latency is known.
void BondingChannel::sweepSendWindow() {
    if (state != kChannelConnected) {
        handBackAll();
        return;
    }
    if (retireOverdue(true) && stats_.idleLatency != 0)
        handBackOld();
}

// Offers the packet to the tunnel for resending, on a channel other than `excluded` if one is
// given. A refusal changes nothing, so the slot stays at the tail for a later sweep. After success
// the slot keeps its contents under kHandedBack, so that a late acknowledgement still reaches the
// flow.
bool BondingChannel::handBack(SentPacketSlot& slot, BondingChannel* excluded) {
    if (!tunnel->resendFragment(slot.flow, slot.fragment, excluded))
        return false;
    ++stats_.total.sentLost;
    --stats_.inTransit;
    slot.state = SentPacketSlot::kHandedBack;
    return true;
}

void BondingChannel::advanceTail() {
    // The tail must never pass the head: when they meet, the head moves along. The test has to
    // come before the tail moves.
    if (ackedHead == windowTail)
        ++ackedHead;
    ++windowTail;
}

// The slots overtaken by an acknowledged packet: those still in flight are lost once they are
// older than `lossAge` (at once without the age test), the others
// are retired and freed, so that an acknowledgement arriving long after cannot move the head
// back out of the window. False when the tunnel refused a resend.
bool BondingChannel::retireOverdue(bool ageTest) {
    const uint64_t now = tunnel->now;
    const uint64_t wait = lossAge();
    while (windowTail != ackedHead) {
        SentPacketSlot& slot = packetTable[windowTail];
        if (slot.state == SentPacketSlot::kInFlight) {
            // Slots lie in sending order, so those behind this one are younger still and the pass
            // can end.
            if (ageTest && now - slot.sentAt < wait)
                return true;
            if (!handBack(slot, nullptr))
                return false;
        } else {
            // Packets count as acknowledged, and leave inTransit, when the tail passes them, not
            // when the acknowledgement arrives.
            ++stats_.total.sentAcked;
            --stats_.inTransit;
            slot.state = SentPacketSlot::kFree;  // a late acknowledgement finds nothing to do
        }
        advanceTail();
    }
    return true;
}

// Never sooner than an overtaken packet would be lost: on a link of a millisecond the multiple
// alone is shorter than a queue's usual variation.
float BondingChannel::handBackLimit() const {
    // With a current latency of 30 ms, a multiplier of 2 and a loss age of 50 ms the limit is 60
    // ms; a maximum latency of 40 ms would lower it to 40.
    return std::min(
        float(maximumLatency * double(kUsPerMs)),
        std::max(float(stats_.currentLatency) * latencyThresholdMultiplier, float(lossAge())));
}

// Packets after the newest acknowledged one that waited longer than the latency limit go to
// the other channels.
void BondingChannel::handBackOld() {
    const uint64_t now = tunnel->now;
    const float limit = handBackLimit();
    const uint16_t next = uint16_t(sendCounter);
    for (int examined = 0; windowTail != next; ++examined) {
        // Bounds the work of one tick; nextDueTime then finds the tail overdue and asks for
        // another tick at once.
        if (examined == kMaxOldSlotsPerSweep) {
            LOG(logging::kInfo, "max iterations reached {} {}", windowTail, sendCounter);
            return;
        }
        SentPacketSlot& slot = packetTable[windowTail];
        // Already acknowledged without a sample; retireOverdue takes it once the head has passed.
        if (slot.state != SentPacketSlot::kInFlight)
            return;
        const uint64_t age = now - slot.sentAt;
        if (!(double(age) > double(limit)))
            return;
        if (age > kImplausibleAgeUs) {
            tunnel->addError(kTimestampErrorType, "Internal timestamp error", false);
            // A new send time gives the packet a normal wait, or each following tick would report
            // the same error again.
            slot.sentAt = now;
            return;
        }
        if (!handBack(slot, this))
            return;
        advanceTail();
    }
}

// A channel that is not connected gives every packet of its window back, each once; those
// after the newest acknowledged one only to the other channels.
void BondingChannel::handBackAll() {
    // Without the age test, overtaken packets go back at once and may be resent on any channel.
    // After a refusal the rest waits, and nextDueTime asks for the next tick immediately.
    if (!retireOverdue(false))
        return;
    const uint16_t next = uint16_t(sendCounter);
    while (windowTail != next) {
        if (!handBack(packetTable[windowTail], this))
            return;
        advanceTail();
    }
}

bool BondingChannel::onDataPacket(uint16_t sequence, uint16_t flow, uint32_t fragment,
                                  const uint8_t* payload, size_t length) {
    // Arriving data shows that the link works, so a stall ends here without waiting for the next
    // tick.
    if (state == kChannelStalled)
        state = kChannelConnected;
    // Only forward: a replayed old packet 32767 behind would otherwise pull the counter back so
    // far that every genuine packet after it is read against the wrong counter and dropped.
    receiveCounter = std::max(receiveCounter, rebuild_packet_counter(sequence, receiveCounter));
    // A packet the flow did not take is not acknowledged, which leaves the sender to treat it as
    // lost.
    if (!tunnel->deliverToFlow(flow, fragment, payload, length)) {
        LOG(logging::kInfo, "Could not process data packet, reporting as lost! (2)");
        return false;
    }
    // The list holds numbers in network order, so that they can be copied into acknowledgement
    // packets unchanged.
    queueAck(htons(sequence));
    return true;
}

void BondingChannel::queueAck(uint16_t networkSequence) {
    lastReceiveTime = tunnel->now;
    wake();
    // A full list drops the number, not the data already delivered; the sender then gets no
    // acknowledgement for it from here.
    if (size_t(pendingAckCount) >= kPendingAckCapacity) {
        LOG(logging::kError, "too many packets received");
        return;
    }
    pendingAcks[size_t(pendingAckCount++)] = networkSequence;
}

// Type-4 packets of at most kAckNumbersPerPacket numbers, each buffered whole or not at all; the
// numbers of a refused packet wait for the next tick.
void BondingChannel::sendPendingAcks() {
    int32_t sent = 0;
    while (sent < pendingAckCount) {
        const int32_t count = std::min(pendingAckCount - sent, kAckNumbersPerPacket);
        TunnelControlPacket::writeHead(ackPacket_.data(), tunnel->sendSequence++,
                                       ControlPacketType::Ack);
        TunnelControlPacket::storeBe16(ackPacket_.data() + TunnelControlPacket::kLengthOffset,
                                       uint16_t(count));
        memcpy(ackPacket_.data() + kAckHeadBytes, &pendingAcks[size_t(sent)], 2 * size_t(count));
        if (!controlConnection->sendControlPacket(ackPacket_.data(), int(kAckHeadBytes) + 2 * count,
                                                  false))
            break;
        // Counted only after the packet was accepted; numbers of a refused one come round again
        // and would count twice.
        countAcknowledged(&pendingAcks[size_t(sent)], count);
        sent += count;
    }
    if (sent == 0)
        return;
    controlConnection->sendControlPacket(nullptr, 0, true);
    dropPendingAcks(sent);
}

void BondingChannel::countAcknowledged(const uint16_t* numbers, int32_t count) {
    for (int32_t i = 0; i < count; ++i) {
        const uint16_t number = ntohs(numbers[i]);
        ++stats_.total.received;
        // The cast makes 0 the expected successor of 65535. A jump adds one loss however wide it
        // is: 5, 6, 9 adds one.
        if (number != uint16_t(lastAckedReceived + 1))
            ++stats_.total.receivedLost;
        lastAckedReceived = number;
    }
}

void BondingChannel::dropPendingAcks(int32_t count) {
    pendingAckCount -= count;
    // The ranges overlap when more numbers remain than were dropped, hence memmove.
    memmove(pendingAcks.data(), pendingAcks.data() + count,
            size_t(pendingAckCount) * sizeof pendingAcks[0]);
}

// Packs waiting numbers as ranges: channel index, number of ranges, then for each range its first
// number and how many follow it directly. The numbers 5, 6, 7, 9 become (5, 2) and (9, 0), 8 bytes
// in all, with one loss counted for the gap. Returns the bytes written, or 0 when there is nothing
// to send or no room for one range. Numbers that did not fit stay in the list.
int32_t BondingChannel::writeGroupAckEntry(uint8_t* buffer, int32_t room) {
    if (room < kGroupEntryMinRoom || pendingAckCount == 0)
        return 0;
    buffer[0] = uint8_t(index);
    int32_t used = 0;
    int32_t offset = kGroupEntryHeadBytes;
    int ranges = 0;
    while (used < pendingAckCount && room - offset >= kGroupRangeBytes && ranges < kMaxRanges) {
        const uint16_t first = ntohs(pendingAcks[size_t(used)]);
        memcpy(buffer + offset, &pendingAcks[size_t(used++)], 2);
        ++stats_.total.received;
        int run = 0;
        // A range covers at most 256 numbers; a longer unbroken series goes on in the next range
        // without counting as a loss.
        while (used < pendingAckCount && run < kMaxRun) {
            if (ntohs(pendingAcks[size_t(used)]) != uint16_t(first + run + 1)) {
                ++stats_.total.receivedLost;
                break;
            }
            ++run;
            ++used;
            ++stats_.total.received;
        }
        buffer[offset + 2] = uint8_t(run);
        offset += kGroupRangeBytes;
        ++ranges;
    }
    // Filled in last, as the number of ranges is known only now.
    buffer[1] = uint8_t(ranges);
    dropPendingAcks(used);
    return offset;
}

// Only whole ranges are read: an entry cut short by `available` ends at its last whole range.
int32_t BondingChannel::readGroupAckEntry(const uint8_t* bytes, int32_t available,
                                          bool withSample) {
    // -1 means the entry is too short or carries another channel's index; otherwise the result is
    // the number of bytes read.
    if (available < kGroupEntryHeadBytes + 2 || bytes[0] != uint8_t(index))
        return -1;
    const int ranges = bytes[1];
    int32_t offset = kGroupEntryHeadBytes;
    for (int k = 0; k < ranges && offset + kGroupRangeBytes <= available; ++k) {
        const auto first = uint16_t(bytes[offset] << 8 | bytes[offset + 1]);
        // The count excludes the first number, hence `<=`: a run of 0 still acknowledges one
        // packet. The cast carries a range across 65535.
        for (int i = 0; i <= bytes[offset + 2]; ++i)
            onPacketAcknowledged(uint16_t(first + i), withSample);
        offset += kGroupRangeBytes;
    }
    return offset;
}

BondingChannel::LatencyMarks BondingChannel::latencyMarks() const {
    // Before an idle latency is known both marks are 0.
    const auto idle = float(stats_.idleLatency);
    return {idle * optimalLatencyMultiplier, idle * latencyThresholdMultiplier};
}

// The limit for sending while the latency is above optimal and the jitter allowance
// ("baseLatencyThreshold"), which the increase test allows too: up to half of it is held back.
// Without the allowance, the CPU's jitter on a link below a millisecond would halve its rate.
// A threshold at or below optimal (multipliers so set) throttles fully instead of dividing by
// zero or raising the limit.
int32_t BondingChannel::throttledLimit(const LatencyMarks& marks) const {
    const auto current = float(stats_.currentLatency);
    const float start = marks.optimal + float(baseLatencyThreshold) * float(kUsPerMs);
    if (!latencyThrottle || !(current > start))
        return packetLimit;
    const float span = marks.threshold - marks.optimal;
    // With optimal at 30 ms, the threshold at 60 and an allowance of 10, throttling starts at 40.
    // A latency of 45 gives 2 * 5 / 30, so a limit of 3000 drops by a third to about 2000; from
    // 47.5 on it stays at half.
    const float share =
        span > 0 ? std::min(2 * (current - start) / span, kMaxThrottle) : kMaxThrottle;
    return packetLimit - to_count(double(packetLimit) * double(share));
}

// Turns the packets per second into tokens in portions of 4 ms worth per tick, keeping at most
// 40 ms worth; returns this tick's budget.
uint32_t BondingChannel::refillTokens(const LatencyMarks& marks) {
    const uint64_t now = tunnel->now;
    const uint64_t elapsed = now - budgetWindowStart;
    const bool newWindow = elapsed >= kBudgetWindowUs;
    // The budget is the limit's share of the time since the window began, so the tick that ends a
    // window settles its full half second.
    const float fraction = newWindow ? 0.5f : float(double(elapsed) / double(kSecondUs));
    if (newWindow)
        budgetWindowStart = now;
    const int32_t limit = throttledLimit(marks);
    const uint32_t budget = limit > 0 ? uint32_t(float(limit) * fraction) : 0;
    if (budgetCredited < budget) {
        // At a limit of 2000 and 100 ms into the window the budget is 200. With 190 credited
        // before, 10 are open, but the portion is 2000 / 250 + 1 = 9, and the balance may not
        // exceed 80.
        const uint32_t portion =
            std::min(uint32_t(limit / kTokensPerTickDivisor + 1), budget - budgetCredited);
        sendTokens = std::min(to_count(double(sendTokens) + portion), limit / kTokenReserveDivisor);
    }
    // Marks the whole budget as credited even if the portion was smaller, so what a late tick
    // missed is not made up in a burst.
    budgetCredited = newWindow ? 0 : budget;
    return budget;
}

void BondingChannel::recordHistory(int32_t limitAtTickStart) {
    const int i = historyIndex;
    RateHistoryEntry& entry = history[size_t(i)];
    const RateHistoryEntry& leaving = history[history_slot(i - kSecondEntries)];
    // The sums are kept running: what leaves the full ring and what leaves the last 20 steps must
    // be taken off before `entry` is overwritten.
    minuteSentSum -= entry.sent;
    minuteLostSum -= entry.lost;
    secondSentSum -= leaving.sent;
    secondLostSum -= leaving.lost;
    entry = {int32_t(stats_.step.delta.sent), int32_t(stats_.step.delta.sentLost),
             stats_.currentLatency, limitAtTickStart};
    minuteSentSum += entry.sent;
    minuteLostSum += entry.lost;
    secondSentSum += entry.sent;
    secondLostSum += entry.lost;
    lossLastMinute = minuteSentSum < 1 ? 0 : float(minuteLostSum) / float(minuteSentSum);
    // A packet can be sent in one step and counted lost in a later one, so the losses of a second
    // may exceed its sends.
    lossLastSecond =
        secondSentSum < 1 ? 0 : std::min(1.0f, float(secondLostSum) / float(secondSentSum));
    historyIndex = history_slot(i + 1);
}

// When the latency rose above optimal within the look-back, return to the lowest earlier limit
// that did not suffer so.
void BondingChannel::reduceToEarlierLimit(const LatencyMarks& marks) {
    const uint64_t latency = stats_.currentLatency;
    if (latency > kFastReduceMaxLatencyUs)
        return;
    // 400 ms of latency looks back 16 entries or 0.8 s; anything below 275 ms uses 10 entries or
    // half a second.
    const int lookBack = latency < kFastReduceShortLatencyUs ? kFastReduceShortLookBack
                                                             : int(latency / kFastReduceUsPerEntry);
    const int j = historyIndex;
    const RateHistoryEntry& earlier = history[history_slot(j - lookBack)];
    const uint64_t jitter = uint64_t(baseLatencyThreshold) * kUsPerMs;
    // Acts only if the latency crossed the optimal mark since then, by at least the jitter
    // allowance, while the limit grew. The first two tests also ensure that the unsigned
    // subtraction cannot go below zero.
    if (!(float(latency) > marks.optimal) || !(float(earlier.latency) < marks.optimal) ||
        latency - earlier.latency < jitter || earlier.packetLimit >= packetLimit)
        return;
    int32_t candidate = earlier.packetLimit;
    // Covers the entries from 40 steps back up to the look-back; with a look-back of 40 or more
    // there is nothing to scan.
    for (int k = 0; k < kFastReduceScanEntries - lookBack; ++k) {
        const RateHistoryEntry& entry = history[history_slot(j - kFastReduceScanEntries + k)];
        if (entry.packetLimit > 0 && entry.packetLimit < candidate &&
            entry.latency - latency > jitter)
            candidate = entry.packetLimit;
    }
    // A limit of 0 in the earlier entry means there is nothing to return to.
    if (candidate > 0) {
        packetLimit = candidate;
        bandwidthDamping += kFastReduceDamping;
    }
}

// Every half second: lower the limit on loss or a latency far above idle, raise it when the
// channel used its limit without either.
void BondingChannel::controlCongestion(uint32_t budget, const LatencyMarks& marks) {
    const uint32_t sent = stats_.halfSecond.delta.sent;
    // A half second without sends says nothing about the link, so the limit stays.
    if (sent == 0 || !congestionControl)
        return;
    const float loss = std::min(1.0f, float(stats_.halfSecond.delta.sentLost) / float(sent));
    const auto current = float(stats_.currentLatency);
    const uint64_t idle = stats_.idleLatency;
    const uint64_t jitter = uint64_t(baseLatencyThreshold) * kUsPerMs;
    const int64_t sentLastSecond = stats_.second.delta.sent;
    // A factor at or below 1 would divide by zero or turn a decrease into an increase.
    const float factor = std::max(bandwidthIncreaseFactor, 1.0f);
    int32_t limit = packetLimit;

    // Data inside a TLS stream is resent by TCP below, so trouble shows as latency rather than
    // loss. The cut applies only if the previous second used at least half the limit, and the
    // tests below continue with the lowered value.
    if (sslFallback && current > float(jitter) + marks.threshold &&
        int64_t(stats_.second.previous.sent) >= limit / 2) {
        limit = to_count(limit * 0.75);
        packetLimit = limit;
        // When this tick began a new window, refillTokens left a 0 here. The old budget in its
        // place makes the next refill, whose budget is still small, grant nothing for one tick.
        budgetCredited = budget;
        bandwidthDamping += kDecreaseDamping;
    }
    const bool tooHigh =
        packetlossThreshold < loss || (idle != 0 && stats_.currentLatency > 4 * idle + jitter);
    // If the channel sent less than a quarter of its limit, that limit is hardly the cause and
    // lowering it would not help.
    if (tooHigh && double(sentLastSecond) >= limit * 0.25) {
        // The milder of two cuts: a limit of 2000 with factor 1.25 gives 1600, but with 1800 sent
        // in the last second (2000 + 1800) * 0.48 = 1824 is used.
        packetLimit = std::max(to_count(double(limit) / double(factor)),
                               to_count(double(limit + sentLastSecond) * 0.48));
        budgetCredited = budget;
        bandwidthDamping += kDecreaseDamping;
        return;
    }
    // The limit is per second and `sent` covers half of one: at 2000 at least 750 must have gone
    // out, which is 75% use. An unused limit proves nothing about a higher one.
    if (double(sent) >= limit * 0.75 * 0.5 && double(loss) < packetlossThreshold * 0.5 &&
        (idle == 0 || current <= float(jitter) + marks.optimal)) {
        packetLimit = raisedLimit(limit, factor);
        budgetCredited = budget;
    }
}

// One increase step, capped by "maxPacketIncrease" and slowed by the damping of earlier
// decreases, which wears off by one per step.
int32_t BondingChannel::raisedLimit(int32_t limit, float factor) {
    // At a limit of 2000 and a factor of 1.05 the step is about 100; a maximum increase of 50
    // halves it, and a damping of 5 leaves 10.
    float step = float(limit) * factor - float(limit);
    if (maxPacketIncrease != 0 && float(maxPacketIncrease) < step)
        step = float(maxPacketIncrease);
    if (bandwidthDamping != 0) {
        step /= float(bandwidthDamping);
        // Damping above 10 acts in full on this step and is then cut to 10, so several decreases
        // in a row do not hold the rate down for long.
        bandwidthDamping =
            bandwidthDamping > kMaxIncreaseDamping ? kMaxIncreaseDamping : bandwidthDamping - 1;
    }
    return to_count(double(float(limit) + step));
}

void BondingChannel::applyBandwidthBounds() {
    // Runs after the congestion control, and also when that is switched off. A minimum of 10 MBit
    // means 950 packets per second; without one the floor is 50.
    const int64_t floor =
        minBandwidth == 0 ? kMinPacketLimit : int64_t(minBandwidth) * kPacketsPerMbit;
    if (packetLimit < floor)
        packetLimit = to_count(double(floor));
    // Applied after the floor, so the maximum wins when the two settings contradict each other.
    const int64_t ceiling = int64_t(maxBandwidth) * kPacketsPerMbit;
    if (maxBandwidth != 0 && packetLimit > ceiling)
        packetLimit = to_count(double(ceiling));
}
