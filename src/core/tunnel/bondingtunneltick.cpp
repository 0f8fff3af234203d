// The tunnel's periodic work after every pass of the main loop, and what the host's
// configuration does when the tunnel comes up and goes down.
#include <algorithm>

#include "base/eventscript.h"
#include "base/log.h"
#include "base/utilities.h"
#include "channel/bondingchannelcontrolconnection.h"
#include "channel/datapacketheader.h"
#include "eventloop/epollthread.h"
#include "tunnel/bondingproxyclientflow.h"
#include "tunnel/bondingproxyserverflow.h"
#include "tunnel/bondingtunnel.h"
#include "tunnel/bondingtunneldevice.h"
#include "tunnel/serveraddress.h"
#include "tunnel/tunnelenvironment.h"

namespace {

constexpr uint64_t kUsPerMs = 1000;
constexpr uint64_t kRateIntervalUs = 1000000;
constexpr uint64_t kRebuildIntervalUs = 50000;
constexpr uint64_t kDistributedRebuildIntervalUs = 250000;
// Batches below kLargeBatchFrom are fixed at 4; from 20 on a quarter is taken, which starts at 5,
// so the batch size never shrinks as the tokens grow.
constexpr uint32_t kSmallBatch = 4;
constexpr uint32_t kBatchDivisor = 4;
constexpr uint32_t kLargeBatchFrom = 20;
constexpr size_t kMaxTapNameLength = 14;
constexpr int kUserConfigurationIndent = 1;
// Every route runs its scripts on the main loop: a server's list beyond this is ignored.
constexpr size_t kMaxRoutes = 256;

std::string shell_word(const std::string& text) {
    return quote_shell_argument(text);
}

}  // namespace

// The order carries meaning: control reads come before the refill and the schedule, the queue is
// measured after the schedule so that onLocalPacket judges drops by what was left over, and the
// connection state is followed last, once the channels have had their visit.
void BondingTunnel::tick() {
    if (!bondingEnabled)
        ipQoSGroup.maxConcurrentChannels = 1;
    // A loop stamp older than the last tick would run the channels' clocks backwards.
    now = std::max(now, thread_->lastResponse());
    restartIfAsked();
    // Waiting answers go first, and what the reads below queue shares this pass's budget.
    sendAnswers(true);
    for (const auto& channel : channels)
        channel->resumeControlRead();
    afterControlRead();
    budgetWindow_.refill(sendBudget, now, maxBandwidth, serverBandwidthLimit);
    if (hasConnectedChannel()) {
        reportErrors();
        sendRemoteSettings();
    }
    // Summed once, so schedule() keeps the same batch size through all its rounds.
    const uint32_t tokens = sendTokenSum();
    serveProxyFlows();
    schedule(tokens);
    saveUserConfiguration();
    updateQueuedTotal();
    tickChannels();
    if (redundantAcks && now - lastGroupAckTime_ >= uint64_t(redundantAckInterval) * kUsPerMs) {
        sendGroupAck();
        lastGroupAckTime_ = now;
    }
    updateRates();
    rebuildChannelLists();
    followConnectionState();
    if (now >= nextMonitorTime_) {
        monitor->broadcast();
        nextMonitorTime_ = now + kMonitorIntervalUs;
    }
    // onLocalPacket measures packet gaps against `now` between ticks, so it is stamped afresh once
    // the pass is done. This stamp can be later than the loop's, which is why the next tick takes
    // the larger of the two. On failure the old value stays.
    int64_t stamp = 0;
    if (stamp_monotonic_us(stamp))
        now = uint64_t(stamp);
    else
        LOG(logging::kInfo, "Could not get current time (3)");
}

// Drops every control connection and takes a new local session text, so the channels cannot carry
// on under the old one. The connection state is left alone here; followConnectionState notices the
// loss by itself.
void BondingTunnel::restartIfAsked() {
    if (!errors.takeRestart())
        return;
    LOG(logging::kInfo, "Restarting tunnel {}", name);
    for (const auto& channel : channels)
        channel->controlConnection->closeIfOpen();
    localSession = random_string(kSessionTextLength);
    remoteSession = "-";
}

void BondingTunnel::sendRemoteSettings() {
    if (settings.remoteChanged) {
        // Cleared even when there are no values to send, so a change is handled once. tick() calls
        // this only with a connected channel; until then the flag stays set and the change waits.
        settings.remoteChanged = false;
        if (!remoteSettingsValues.is_null()) {
            LOG(logging::kInfo, "{} Updating remote settings", name);
            const auto packet =
                make_text_packet(ControlPacketType::Settings, sendSequence++,
                                 TunnelControlPacket::kTunnelIndex, remoteSettingsValues.dump());
            broadcastControlPacket(packet.data(), int(packet.size()));
        }
    }
}

// Runs in the channel's visit: a changed setting waits at most until the end of its rate step.
void BondingTunnel::sendChannelRemoteSettings(BondingChannel& channel) {
    if (channel.state != kChannelConnected || !channel.settings.remoteChanged ||
        !hasConnectedChannel())
        return;
    channel.settings.remoteChanged = false;
    if (channel.remoteSettingsValues.is_null())
        return;
    LOG(logging::kInfo, "{} Updating remote settings", channel.displayName(true));
    // The packet is broadcast over the tunnel's channels, so the channel index in it, not the path
    // it took, tells whose settings it carries.
    const auto packet =
        make_text_packet(ControlPacketType::Settings, sendSequence++, uint16_t(channel.index),
                         channel.remoteSettingsValues.dump());
    broadcastControlPacket(packet.data(), int(packet.size()));
}

uint32_t BondingTunnel::sendTokenSum() {
    int64_t sum = 0;
    for (const auto& channel : channels)
        sum += channel->sendTokens;
    // A negative sum becomes 0; the unsigned cast would otherwise turn it into an enormous batch.
    return uint32_t(std::max<int64_t>(sum, 0));
}

// One proxy flow of each kind per tick, in turn.
void BondingTunnel::serveProxyFlows() {
    // The check for an empty list also keeps the modulo below from dividing by zero.
    if (proxyFlowCount == 0 || proxyClientFlows_.empty())
        return;
    // Advanced before use: with three slots and a start at 0 the turns go 1, 2, 0. An empty slot
    // still uses up its turn, and the server list may be shorter than the client list.
    proxyRoundRobin_ = uint16_t((proxyRoundRobin_ + 1) % proxyClientFlows_.size());
    if (BondingProxyClientFlow* flow = proxyClientFlows_[proxyRoundRobin_])
        flow->sendSessionData(now);
    if (proxyRoundRobin_ < proxyServerFlows_.size() && proxyServerFlows_[proxyRoundRobin_])
        proxyServerFlows_[proxyRoundRobin_]->sendSessionData(now);
}

void BondingTunnel::schedule(uint32_t tokens) {
    // The larger of tokens and budget sets the batch: 60 tokens with a budget of 40 give 15, while
    // 10 tokens with a budget of 12 give the fixed 4. A negative budget counts as 0.
    uint32_t batch = std::max<uint32_t>(tokens, uint32_t(std::max(sendBudget, 0)));
    batch = batch >= kLargeBatchFrom ? batch / kBatchDivisor : kSmallBatch;
    while (sendBudget > 0) {
        const int32_t before = sendBudget;
        ipQoSGroup.sendFragments(batch);
        proxyQoSGroup.sendFragments(batch);
        // A round in which neither group spends any budget ends the loop; without this check it
        // would spin while no fragment can go out.
        if (sendBudget == before)
            break;
    }
}

// A secret-bearing file: written whole beside the old one, then renamed over it.
void BondingTunnel::saveUserConfiguration() {
    if (!settings.changed)
        return;
    // Cleared before the write, so a failed save is logged once and not tried again until a
    // setting changes.
    settings.changed = false;
    if (userConfigurationPath.empty())
        return;
    const std::string text = buildUserConfiguration().dump(kUserConfigurationIndent);
    if (!write_private_file(userConfigurationPath, text)) {
        LOG(logging::kWarning, "{}: Could not save user-config to {}", name, userConfigurationPath);
        return;
    }
    LOG(logging::kInfo, "{}: Wrote user configuration", name);
}

// Takes the snapshot that onLocalPacket builds on: it adds its own flow's growth since this tick
// to the total. With a total of 300 and a flow that went from 100 to 120, it reckons with 320.
// onLocalPacket only raises heaviestUnsent between ticks; here it can fall again. Flows of the
// proxy group are not counted.
void BondingTunnel::updateQueuedTotal() {
    int32_t total = 0;
    int32_t heaviest = 0;
    for (size_t i = 0; i < ipQoSGroup.activeCount(); ++i) {
        Flow* flow = ipQoSGroup.activeAt(i);
        flow->unsentAtLastTick = flow->unsent();
        total += flow->unsentAtLastTick;
        heaviest = std::max(heaviest, flow->unsentAtLastTick);
    }
    queuedTotal = total;
    heaviestUnsent = heaviest;
}

// Only the channels that were woken or whose timed work is due; with none of either the pass
// does not look at the channels at all.
void BondingTunnel::tickChannels() {
    if (wokenChannels == 0 && now < nextChannelTickTime_)
        return;
    // Reset before the visits, so a wake raised during one of them is kept for the next pass.
    wokenChannels = 0;
    uint64_t earliest = UINT64_MAX;
    for (const auto& channel : channels) {
        if (channel->tickDue(now))
            tickChannel(*channel);
        // Read after the visit, which may have moved the time, and also for channels not yet due,
        // as the result decides when the channels are next looked at. Without channels it stays at
        // UINT64_MAX.
        earliest = std::min(earliest, channel->nextTickTime);
    }
    nextChannelTickTime_ = earliest;
}

void BondingTunnel::tickChannel(BondingChannel& channel) {
    ++channelVisits;
    channel.woken = false;
    sendChannelRemoteSettings(channel);
    channel.tick();
    // Zero means no pings, as in any state but connected and stalled. A connected channel that
    // sent data within the last idlePingInterval is pinged at the shorter-term pingInterval,
    // otherwise at idlePingInterval. With 500 and 5000 ms, data sent 2 s ago means a ping after
    // 500 ms of silence, data sent 6 s ago one after 5 s.
    uint64_t intervalMs = 0;
    if (channel.state == kChannelConnected)
        intervalMs = now - channel.lastDataSendTime < uint64_t(idlePingInterval) * kUsPerMs
                         ? pingInterval
                         : idlePingInterval;
    else if (channel.state == kChannelStalled)
        intervalMs = pingInterval;
    // The ping is an empty data packet without a flow: the receiving side acknowledges it but
    // delivers nothing.
    if (intervalMs != 0 && now - channel.lastSendTime > intervalMs * kUsPerMs)
        channel.sendDataPacket(DataPacketHeader::kNoFlow, 0, nullptr, 0, true);
    // The extra microsecond matches the strict comparison above: a visit at exactly the interval
    // would find the ping not yet due. An earlier time that is already set is kept.
    if (intervalMs != 0)
        channel.nextTickTime =
            std::min(channel.nextTickTime, channel.lastSendTime + intervalMs * kUsPerMs + 1);
    if (channel.dataTransport) {
        channel.dataTransport->flush();
        // What the flush could not send makes the channel due again on the very next pass.
        if (channel.dataTransport->hasQueued())
            channel.nextTickTime = now;
    }
}

void BondingTunnel::updateRates() {
    if (now < nextRateTime_)
        return;
    // Plain differences of running byte totals: 5,000,000 followed by 5,250,000 gives a rate of
    // 250,000.
    incomingRate = receivedBytes - receivedBytesSecondAgo_;
    outgoingRate = sentBytes - sentBytesSecondAgo_;
    receivedBytesSecondAgo_ = receivedBytes;
    sentBytesSecondAgo_ = sentBytes;
    nextRateTime_ = now + kRateIntervalUs;
}

void BondingTunnel::rebuildChannelLists() {
    if (now < nextRebuildTime)
        return;
    nextRebuildTime =
        now + (ipQoSGroup.distributePackets ? kDistributedRebuildIntervalUs : kRebuildIntervalUs);
    // These pointers are borrowed from `channels`, which owns the objects, so they must not
    // outlive their entries there. Between rebuilds the list can still hold a channel that has
    // since lost its connection.
    connectedChannels.clear();
    for (const auto& channel : channels)
        if (channel->state == kChannelConnected)
            connectedChannels.push_back(channel.get());
    ipQoSGroup.setChannels(connectedChannels);
    proxyQoSGroup.setChannels(connectedChannels);
}

// Up turns to losing when the last channel goes, and losing to down only after tunnelTimeout
// milliseconds. A short loss therefore returns to up without running a script or touching the
// session.
void BondingTunnel::followConnectionState() {
    const bool connected = hasConnectedChannel();
    switch (connectionState) {
        case kTunnelUp:
            if (connected) {
                endpointSwitchPending = false;
            } else {
                connectionState = kTunnelLosing;
                downTime = monotonic_ms();
            }
            return;
        case kTunnelLosing:
            if (connected) {
                connectionState = kTunnelUp;
            } else if (monotonic_ms() - downTime > tunnelTimeout) {
                connectionState = kTunnelDown;
                // Runs before the session is reset, while the tunnel still holds the state that
                // the up actions worked with.
                runDownActions(true);
                resetSession();
                localSession = random_string(kSessionTextLength);
                remoteSession.clear();
            }
            return;
        // While the tunnel is down each tick may move on to another server. The first connected
        // channel ends that, and this is the only place that runs the up actions.
        default:
            if (!connected) {
                checkEndpoint();
                return;
            }
            connectionState = kTunnelUp;
            upTime = monotonic_ms();
            endpointSwitchPending = false;
            runUpActions();
    }
}

// Only addressing that is plain IPv4 text reaches the scripts; anything else is logged and
// left out, event by event.
void BondingTunnel::runUpActions() {
    // A tap device left from an earlier layer-2 session is dropped once the tunnel no longer runs
    // in tap mode.
    if (tapDevice && !tapFlag)
        tapDevice.reset();
    if (tapFlag) {
        bringTapUp();
        return;
    }
    const char* device =
        environment && environment->tunDevice() ? environment->tunDevice()->interfaceName() : "";
    if (is_ipv4_address(clientAddress) && is_ipv4_netmask(netmask))
        run_event_script("tunnel-connect",
                         shell_word(device) + " " + shell_word(clientAddress + "/" + netmask));
    else
        LOG(logging::kWarning,
            "{} Not configuring the tunnel: the server sent no IPv4 address and netmask", name);
    if (!bondingProxyPort.empty() && proxyFlowCount != 0) {
        run_event_script("enable-bondingproxy",
                         shell_word(bondingProxyPort) + " " + shell_word(bondingProxyInterface));
        // Recorded because port and flow count may have changed by the time the tunnel goes down;
        // the down actions go by this flag alone.
        bondingProxyEnabled_ = true;
    }
    dnsSet_ = false;
    if (const std::string servers = dnsArguments(); !servers.empty()) {
        run_event_script("tunnel-setdns", servers);
        dnsSet_ = true;
    }
    routesAdded_.clear();
    if (routes.size() > kMaxRoutes)
        LOG(logging::kWarning, "{} Ignoring {} routes from the server beyond the first {}", name,
            routes.size() - kMaxRoutes, kMaxRoutes);
    for (size_t i = 0; i < std::min(routes.size(), kMaxRoutes); ++i) {
        const std::string& route = routes[i];
        if (!is_ipv4_network(route) || !is_ipv4_address(gateway)) {
            LOG(logging::kWarning, "{} Ignoring route from the server: no IPv4 network and gateway",
                name);
            continue;
        }
        LOG(logging::kInfo, "Adding route {}", route);
        run_event_script("tunnel-addroute", shell_word(route) + " " + shell_word(gateway));
        routesAdded_.push_back(route + " " + gateway);
    }
}

// What the up actions ran is undone, whatever the server has sent since: a route is removed
// with the gateway it was added with. DNS is reverted too, so it never points at a dead tunnel.
void BondingTunnel::runDownActions(bool deleteTap) {
    if (tapFlag) {
        if (tapDevice)
            run_event_script("tunnel-tapdisconnect", tapEventArguments());
        // Without deleteTap the interface survives, and bringTapUp uses it again.
        if (deleteTap)
            tapDevice.reset();
        return;
    }
    for (const std::string& added : routesAdded_) {
        const size_t blank = added.find(' ');
        LOG(logging::kInfo, "Removing route {}", added.substr(0, blank));
        run_event_script("tunnel-delroute", shell_word(added.substr(0, blank)) + " " +
                                                shell_word(added.substr(blank + 1)));
    }
    // Emptied so that a second run of the down actions does not remove the same routes again.
    routesAdded_.clear();
    revertDns();
    const char* device =
        environment && environment->tunDevice() ? environment->tunDevice()->interfaceName() : "";
    run_event_script("tunnel-disconnect", shell_word(device));
    if (bondingProxyEnabled_) {
        run_event_script("disable-bondingproxy", shell_word(bondingProxyInterface));
        bondingProxyEnabled_ = false;
    }
}

void BondingTunnel::revertDns() {
    // Does nothing unless the up actions set DNS, and clears the flag first, so repeated calls run
    // the script once.
    if (!dnsSet_)
        return;
    dnsSet_ = false;
    run_event_script("tunnel-revertdns", dnsArguments());
}

// Joins the servers that pass the check into one quoted argument list. An empty result tells
// runUpActions to leave the host's DNS alone.
std::string BondingTunnel::dnsArguments() const {
    std::string arguments;
    for (const std::string& server : valid_dns_servers(dns))
        arguments += (arguments.empty() ? "" : " ") + shell_word(server);
    return arguments;
}

std::string BondingTunnel::tapEventArguments() const {
    return shell_word(tapDevice ? tapDevice->interfaceName() : "") + " " + shell_word(bridgeName);
}

void BondingTunnel::bringTapUp() {
    if (!tapDevice)
        tapDevice = std::make_unique<BondingTunnelTapDevice>(this);
    // A name that is empty or longer than 14 characters is passed over and the device keeps the
    // one it has. Renaming comes before the script, which is given the interface by name.
    if (!tapName.empty() && tapName.size() <= kMaxTapNameLength)
        tapDevice->renameInterface(tapName);
    LOG(logging::kInfo, "{} Using tap interface {} with bridge {}", name,
        tapDevice->interfaceName(), bridgeName);
    run_event_script("tunnel-tapconnect", tapEventArguments());
}
