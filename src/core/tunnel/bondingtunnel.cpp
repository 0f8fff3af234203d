/*
 * Builds and tears down what a tunnel owns: its settings tables, its channels and the flows that
 * its two schedulers serve. Construction binds the tables to the tunnel's own fields and then
 * calls resetSession, which undoes the host's configuration, restarts numbering and counters and
 * has buildFlows replace the flows. The flows are owned by flows_, where a flow's index is its
 * position, while the IP, client and server lists hold raw pointers to the same objects. Channels
 * join through addChannel and must not be connected when a session is reset.
 */
#include "tunnel/bondingtunnel.h"

#include <algorithm>

#include "base/eventscript.h"
#include "base/log.h"
#include "base/utilities.h"
#include "tunnel/bondingipflow.h"
#include "tunnel/bondingproxyclientflow.h"
#include "tunnel/bondingproxyserverflow.h"
#include "tunnel/tunnelenvironment.h"
#include "tunnel/tunnelmonitor.h"

namespace {

constexpr const char* kMaxConcurrentChannelsText =
    "Specifies the maximum amount of interfaces that should be used to transport data. "
    "Interfaces are chosen by priority & reliability. \nA value of 0 sets no limit.";
constexpr const char* kDistributePacketsText =
    "If enabled, packets are distributed randomly over all available interfaces. Otherwise "
    "interfaces are utilized sequentially best to worst.";
constexpr const char* kDuplicationText = "Sets the amount of packet duplication.";

// The void pointer drops the field's type, so `type` must match the field that `member` points to.
void add_entry(ConfigurationValues& set, void* member, uint32_t type, const char* key,
               const char* description, uint32_t access, void* extra = nullptr) {
    set.addEntry({member, type, key, description, access, extra});
}

}  // namespace

BondingTunnel::BondingTunnel(TunnelEnvironment* env, SSL_CTX* context)
    : BondingTunnel(env->eventThread(), &env->packetCache()) {
    environment = env;
    tlsContext = context;
    add_entry(advancedSettings, &env->settings(), ConfigurationValue::kSection, "buffers",
              "Configuration for various buffer sizes", kMaskAll);
    // Last, so that the environment gets to know the tunnel only once its flows and settings
    // exist.
    env->addTunnel(this);
}

BondingTunnel::BondingTunnel(EPollThread* thread, PacketCache* cache)
    : monitor(std::make_unique<TunnelMonitor>(this)), thread_(thread), packetCache_(cache) {
    // Set first, because the budget window starts from it. This clock counts microseconds,
    // startTime milliseconds.
    now = uint64_t(monotonic_us());
    budgetWindow_ = BudgetWindow(now);
    startTime = monotonic_ms();
    localSession = random_string(kSessionTextLength);
    registerSettings();
    resetSession();
}

// The host's configuration is undone first, then the channels go: they still report to the
// tunnel while they wind down.
BondingTunnel::~BondingTunnel() {
    for (const auto& channel : channels)
        channel->setState(kChannelDisconnected);
    // With the tap flag set, the script runs while the device still exists, and the down actions
    // are left out.
    if (tapFlag) {
        if (tapDevice)
            run_event_script("tunnel-tapdisconnect", tapEventArguments());
        tapDevice.reset();
    } else if (connectionState != kTunnelDown) {
        // The unit's scripts expect the DNS back before the routes go at the tunnel's end.
        revertDns();
        runDownActions(false);
    }
    // Cleared by hand, while the tunnel's other members still exist. The flows also refer to the
    // packet cache, which belongs to the environment, so they go before the tunnel is removed
    // there.
    channels.clear();
    flows_.clear();
    if (environment != nullptr)
        environment->removeTunnel(this);
}

// In the order of listing; "buffers", the environment's, comes last when there is one.
void BondingTunnel::registerSettings() {
    using V = ConfigurationValue;
    // The entries hold the addresses of this tunnel's fields, so they are valid only as long as
    // the tunnel stays where it is.
    ConfigurationValues& s = settings;
    add_entry(s, &name, V::kString, "name", "Unique identifier for the tunnel.", kMaskLocal);
    add_entry(s, &password, V::kString, "password", "Tunnel authentication phrase.", kMaskLocal);
    add_entry(s, &encryption, V::kBool, "encryption", "Enables UDP encryption", kMaskAll);
    // Bound to the scheduler's own field, so the next setChannels uses a new value. The same key
    // in the proxy section sets the other group.
    add_entry(s, &ipQoSGroup.maxConcurrentChannels, V::kUint32, "maxConcurrentChannels",
              kMaxConcurrentChannelsText, kMaskAll);
    add_entry(s, &monitorApiKey, V::kString, "monitorApiKey", "Key for monitoring API", kMaskLocal);
    add_entry(s, &interfaces, V::kList, "interfaces", "The interfaces used in the tunnel.",
              kMaskLocalWeb);
    add_entry(s, &remoteSettings, V::kRemoteSection, "remoteSettings",
              "Remote tunnel settings. Properties are only available if tunnel has connected. "
              "Tunnel must be restarted for changes to take effect.",
              kMaskLocalWeb, &remoteSettingsValues);
    // Entered by address, so the set can be filled further down.
    add_entry(s, &advancedSettings, V::kSection, "advancedSettings",
              "Fine-tuning parameters used for optimization and analysis. Use at your own risk!",
              kMaskAll);

    ConfigurationValues& a = advancedSettings;
    add_entry(a, &maxBandwidth, V::kUint32, "maxBandwidth",
              "Maximum total outgoing bandwidth in MBit.", kMaskAll);
    add_entry(a, &logPacketDrops, V::kBool, "logPacketDrops",
              "Logs whenever a packet coming from the virtual interface is dropped", kMaskAll);
    add_entry(a, &packetQueueLimit, V::kInt32, "packetQueueLimit",
              "The maximum number of packets that can be queued with an increasing chance of "
              "being dropped",
              kMaskAll);
    // The scheduler reads this as well: once queuedTotal reaches it, inTime accepts every channel,
    // so slower links also take fragments.
    add_entry(a, &packetDropThreshold, V::kInt32, "packetDropThreshold",
              "The amount of packets that are queued locally before packet-drop starts", kMaskAll);
    // This and the next are only settings: buildFlows goes by ipFlowCount and proxyFlowCount.
    add_entry(a, &maxFlowCount, V::kUint32, "maxFlowCount",
              "Total number of flowgroups to which IP flows are distributed to.", kMaskAll);
    add_entry(a, &maxProxyFlowCount, V::kUint32, "maxProxyFlowCount",
              "Total number of flowgroups to which bonding proxy flows are distributed to.",
              kMaskAll);
    add_entry(a, &maxDejitter, V::kUint32, "maxDejitter",
              "Maximum time that packets can be held back to reduce jitter", kMaskAll);
    // When on, each fragment's search starts one channel further on: with three channels and
    // currentChannel at 0, and no refusals, the fragments go to 1, 2, 0, 1. When off, a call of
    // sendFragments starts at channel 0, the best, and moves on only when a channel refuses or
    // would be too late.
    add_entry(a, &ipQoSGroup.distributePackets, V::kBool, "distributePackets",
              kDistributePacketsText, kMaskAll);
    // The channel is the flow index modulo the channel count: flow 5 with three channels goes to
    // position 2, and moves only when the list changes. Duplication has no effect in this mode.
    add_entry(a, &ipQoSGroup.loadBalancer, V::kBool, "loadBalancer",
              "If enabled, individual streams are always sent over the same interface.", kMaskAll);
    // Counts extra copies: 2 means up to three transmissions of a fragment, fewer when the
    // channels refuse.
    add_entry(a, &ipQoSGroup.duplication, V::kUint32, "duplication", kDuplicationText, kMaskAll);
    // In milliseconds above the lowest latency among the connected channels. With a lowest of 20
    // ms and an offset of 30, a channel above 50 ms is taken off the list, unless it is the last
    // one left. 0 turns the check off.
    add_entry(a, &ipQoSGroup.maxLatencyOffset, V::kUint32, "maxLatencyOffset", "", kMaskAll);
    add_entry(a, &pingInterval, V::kUint32, "pingInterval",
              "Time in milliseconds until a ping packet is sent. A moderate frequency allows a "
              "fair estimation of the connection quality.",
              kMaskAll);
    add_entry(a, &idlePingInterval, V::kUint32, "idlePingInterval",
              "Time in milliseconds until a ping packet is sent when the line is not in use.",
              kMaskAll);
    add_entry(a, &tunnelTimeout, V::kUint32, "tunnelTimeout",
              "Time in milliseconds until a disconnected tunnel is considered offline.", kMaskAll);
    add_entry(a, &maxFragmentSize, V::kUint32, "maxFragmentSize",
              "Maximum packet size, excluding UDP header.", kMaskAll);
    add_entry(a, &forceRetransmits, V::kBool, "forceRetransmits",
              "If enabled, bandwidth limits are ignored when retransmitting packets.", kMaskAll);
    // Handed to the flows as they are built, like maxFragmentSize for the IP flows.
    add_entry(a, &maxFlowQueueLength, V::kUint32, "maxFlowQueueLength",
              "Maximum allowed flow queue length", kMaskAll);
    add_entry(a, &redundantAcks, V::kBool, "redundantAcks",
              "Send acknowledgements for protocol data packets on all used channels", kMaskAll);
    add_entry(a, &redundantAckInterval, V::kUint32, "redundantAckInterval",
              "Interval in which grouped acks are sent in milliseconds. Will increase measured "
              "jitter, but not affect actual jitter.",
              kMaskAll);
    add_entry(a, &udpDirectDrop, V::kBool, "udpDirectDrop",
              "Immediately drop UDP packets when no capacity is available", kMaskAll);
    add_entry(a, &udpDirectDropThreshold, V::kUint32, "udpDirectDropThreshold",
              "UDP packet queue size", kMaskAll);
    add_entry(a, &backupCycleDuration, V::kUint32, "backupCycleDuration",
              "Specifies the minimum time in seconds which should be waited before switching to "
              "a different endpoint in case the current one cannot be reached",
              kMaskAll);
    add_entry(a, &bondingProxySettings, V::kSection, "bondingProxySettings", "", kMaskAll);
    add_entry(a, &allowSSLFallback, V::kBool, "allowSSLFallback",
              "Enables automatic fallback to SSL if UDP packet transport fails", kMaskAll);

    ConfigurationValues& p = bondingProxySettings;
    add_entry(p, &proxyQoSGroup.distributePackets, V::kBool, "distributePackets",
              kDistributePacketsText, kMaskAll);
    add_entry(p, &proxyQoSGroup.duplication, V::kUint32, "duplication", kDuplicationText, kMaskAll);
    add_entry(p, &proxyQoSGroup.maxConcurrentChannels, V::kUint32, "maxConcurrentChannels",
              kMaxConcurrentChannelsText, kMaskAll);
    add_entry(p, &proxyQoSGroup.maxLatencyOffset, V::kUint32, "maxLatencyOffset", "", kMaskAll);
    // buildProxyFlows copies this into a new proxy flow as its cacheLimit, and maxUnsentFill as
    // its unsentLimit.
    add_entry(p, &maxQueueFill, V::kUint32, "maxQueueFill", "", kMaskAll);
    add_entry(p, &maxUnsentFill, V::kUint32, "maxUnsentFill", "", kMaskAll);
}

// Adding the same interface twice gives back the existing channel. That check comes before the
// limit, so a known name is still found in a full tunnel; a new one then gets null.
BondingChannel* BondingTunnel::addChannel(const std::string& interfaceName) {
    for (const auto& channel : channels) {
        if (channel && channel->interface == interfaceName) {
            LOG(logging::kWarning, "Cannot add channel for interface '{}' as it already exists",
                interfaceName);
            return channel.get();
        }
    }
    if (channels.size() >= kMaxChannels) {
        LOG(logging::kError, "Cannot add channel for interface '{}': the tunnel has {} already",
            interfaceName, kMaxChannels);
        return nullptr;
    }
    // The number is the position the channel is about to take: with two channels present, the new
    // one gets 2.
    auto channel = std::make_unique<BondingChannel>(this, uint32_t(channels.size()));
    channel->interface = interfaceName;
    return appendChannel(std::move(channel));
}

BondingChannel* BondingTunnel::appendChannel(std::unique_ptr<BondingChannel> channel) {
    // Must come before the move, which leaves `channel` null. The registered address stays good
    // when the vector grows, since only the owning pointers move, not the channel itself.
    interfaces.add(&channel->settings);
    channels.push_back(std::move(channel));
    return channels.back().get();
}

bool BondingTunnel::hasConnectedChannel() const {
    return std::any_of(channels.begin(), channels.end(),
                       [](const auto& channel) { return channel->state == kChannelConnected; });
}

// What a new session starts afresh: the host's configuration, the control numbering, the group
// acknowledgement, the flows for the negotiated counts and every channel's window and estimates.
void BondingTunnel::resetSession() {
    // Nothing at all is reset in this case, so the channels have to be disconnected first.
    if (hasConnectedChannel()) {
        LOG(logging::kError, "{} Cannot reset session with active channels", name);
        return;
    }
    sendBudget = 0;
    if (connectionState != kTunnelDown) {
        runDownActions(false);
        // Marked down so that another reset, or the destructor, does not undo the host's
        // configuration a second time.
        connectionState = kTunnelDown;
    }
    sendSequence = 0;
    // One step before 0 in 16-bit numbering: 0xffff + 1 wraps to 0, so numbering that starts at 0
    // follows on directly.
    receiveSequence = 0xffff;
    buildFlows();
    heaviestUnsent = 0;
    groupAckFill_ = 0;
    groupAckTargets_.clear();
    // Totals and their earlier snapshots are cleared together; a snapshot left behind would exceed
    // the new total.
    receivedBytes = receivedBytesSecondAgo_ = incomingRate = 0;
    sentBytes = sentBytesSecondAgo_ = outgoingRate = 0;
    for (const auto& channel : channels)
        channel->resetState();
    lastGroupAckTime_ = 0;
}

// IP flows at 0 to the IP flow count - 1, then the proxy client flows, then, with the reverse
// proxy, the proxy server flows.
void BondingTunnel::buildFlows() {
    // The lists do not own their flows, so they are emptied before flows_ destroys the objects
    // they point to.
    ipFlows_.clear();
    proxyClientFlows_.clear();
    proxyServerFlows_.clear();
    flows_.clear();
    ipQoSGroup.currentFlow = 0;
    proxyQoSGroup.currentFlow = 0;
    proxyRoundRobin_ = 0;
    // Without a packet cache the tunnel has no flows and flows_ stays empty.
    if (packetCache_ == nullptr)
        return;
    // A count of 0 still gives one IP flow, and the proxy flows start after it.
    const uint16_t count = std::max<uint16_t>(ipFlowCount, 1);
    flows_.resize(count);
    for (uint16_t i = 0; i < count; ++i) {
        auto flow = std::make_unique<BondingIPFlow>(i, ipQoSGroup, *this, *packetCache_,
                                                    maxFragmentSize, maxFlowQueueLength);
        // Taken before the move below, which leaves `flow` null.
        ipFlows_.push_back(flow.get());
        flows_[i] = std::move(flow);
    }
    buildProxyFlows(count);
}

void BondingTunnel::buildProxyFlows(uint16_t firstIndex) {
    const uint16_t p = proxyFlowCount;
    // With 4 IP flows and 2 proxy flows, the reverse proxy makes 4 + 2 * 2 = 8 slots: clients at 4
    // and 5, servers at 6 and 7. Without it there are 6.
    flows_.resize(size_t(firstIndex) + p * (reverseProxy ? 2u : 1u));
    // Generic because the two factories return different flow types. A null flow still takes its
    // place in the list and its slot in flows_, so positions keep matching the indexes; users of
    // either must expect null.
    auto place = [&](auto flow, size_t index, auto& list) {
        list.push_back(flow.get());
        if (flow) {
            flow->unsentLimit = maxUnsentFill;
            flow->cacheLimit = maxQueueFill;
        }
        flows_[index] = std::move(flow);
    };
    for (uint16_t i = 0; i < p; ++i) {
        const auto index = uint16_t(firstIndex + i);
        place(createProxyClientFlow(index, proxyQoSGroup, maxFlowQueueLength), index,
              proxyClientFlows_);
    }
    // Without the reverse proxy this loop does not run, matching the smaller size above.
    for (uint16_t i = 0; reverseProxy && i < p; ++i) {
        const auto index = uint16_t(firstIndex + p + i);
        place(createProxyServerFlow(index, proxyQoSGroup, maxFlowQueueLength), index,
              proxyServerFlows_);
    }
}

std::unique_ptr<BondingProxyClientFlow> BondingTunnel::createProxyClientFlow(uint16_t index,
                                                                             BondingQoSGroup& group,
                                                                             uint32_t queueLength) {
    (void)index, (void)group, (void)queueLength;
    return nullptr;
}

std::unique_ptr<BondingProxyServerFlow> BondingTunnel::createProxyServerFlow(uint16_t index,
                                                                             BondingQoSGroup& group,
                                                                             uint32_t queueLength) {
    (void)index, (void)group, (void)queueLength;
    return nullptr;
}

// The schedulers report here, both for a flow desync found while sending and through
// BondingQoSGroup::reportError.
void BondingTunnel::addError(int type, const std::string& message, bool restart) {
    errors.add(type, message, restart);
}
