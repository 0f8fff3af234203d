#include "channel/bondingchannel.h"

#include <algorithm>

#include "channel/bondingchannelcontrolconnection.h"

namespace {

constexpr int kHashModeDefault = 0;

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
    resetState();
    registerSettings();
    controlConnection = new BondingChannelControlConnection(*this);
}

BondingChannel::~BondingChannel() {
    controlConnection->deleteLater();
}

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
    lastAckedReceived = 0xFFFF;
    packetTable.fill(SentPacketSlot{});
    history.fill(RateHistoryEntry{});
    historyIndex = 0;
    minuteSentSum = minuteLostSum = secondSentSum = secondLostSum = 0;
    lastAckTime = lastReceiveTime = lastSendTime = lastDataSendTime = now;
}
