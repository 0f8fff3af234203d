// How a channel connects, keeps its connection alive and disconnects: the per-state step of the
// tick with its waits and time-outs, the state changes with their side effects and the route
// events.
#include <algorithm>

#include "base/eventscript.h"
#include "base/log.h"
#include "base/utilities.h"
#include "channel/bondingchannel.h"
#include "channel/bondingchannelclientcryptotransport.h"
#include "channel/bondingchannelcontrolconnection.h"
#include "channel/bondingchanneldataclientudptransport.h"
#include "channel/bondingchanneltcpdatatransport.h"
#include "channel/tunnelhandshake.h"
#include "settings/globalflagregistry.h"

namespace {

constexpr size_t kChannelSessionLength = 32;
constexpr uint64_t kUsPerMs = 1000;
constexpr uint64_t kBusyTimeoutUs = 5000000;
constexpr uint32_t kMinIdleTimeoutMs = 5000;
// A step is 50 ms, so 500 steps are 25 s, the connect time-out of 200 steps is 10 s and the
// fallback after 100 steps comes at 5 s.
constexpr uint32_t kMaxReconnectWaitSteps = 500;
constexpr uint32_t kReconnectStepsPerIndex = 10;
constexpr uint32_t kNoInterfaceBackoffSteps = 10;
constexpr uint32_t kConnectTimeoutSteps = 200;
constexpr uint32_t kHandshakeCheckSteps = 20;
constexpr uint32_t kFallbackSteps = 100;
constexpr uint32_t kHandshakeTimeoutSteps = 200;
constexpr uint64_t kQuickReconnectUs = 100000;
constexpr int32_t kFailureLogInterval = 100;

// The detail text appears only for handshake and negotiation failures. Each text starts with a
// space because it is logged directly behind the channel's name.
std::string failure_log_text(int32_t code, const std::string& detail, bool clientCertificate) {
    switch (code) {
        case kFailureConnection:
            return " Connection could not be established";
        case kFailureClosed:
            return clientCertificate ? " Connection was closed remotely, invalid certificate?"
                                     : " Connection was closed remotely";
        case kFailureSession:
            return " Tunnel session ID was not accepted - Another client might be connected, or "
                   "client/server was restarted";
        case kFailureHandshake:
            return " Tunnel handshake failed: " + detail;
        case kFailureAuthentication:
            return " Authentication failed";
        case kFailureNegotiation:
            return " Negotiation failed: " + detail;
        case kFailureCertificate:
            return " Certificate could not be validated";
        case kFailureBadResponse:
            return " Remote sent an unexpected response";
        case kFailureNoInterface:
            return " Interface not ready";
        default:
            return " Unknown connection failure";
    }
}

// A name with control bytes must not reach the log as it is.
std::string printable(const std::string& text) {
    // Dumping as ASCII-only JSON quotes the text and escapes control and non-ASCII characters, so
    // a line break comes out as a backslash and an n. The replace handler keeps invalid UTF-8 from
    // throwing.
    return nlohmann::json(text).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

}  // namespace

BondingChannel::~BondingChannel() {
    // Disconnecting comes before the detach below, because the control connection's close hook
    // still has to reach this channel.
    if (state != kChannelDisconnected)
        setState(kChannelDisconnected);
    removeRoutes();
    if (handshake != nullptr)
        handshake->cancel();
    // Its events of this pass may still be dispatched before the deletion.
    controlConnection->detach();
    controlConnection->deleteLater();
}

// Restarts the time-out clocks, so that a new state is not judged by the silence of the one
// before.
void BondingChannel::stampTimes() {
    lastAckTime = lastReceiveTime = lastSendTime = lastDataSendTime = tunnel->now;
}

void BondingChannel::connect() {
    if (tunnel->endpointSwitchPending)
        return;
    if (state != kChannelDisconnected) {
        LOG(logging::kError, "Channel is already connected");
        return;
    }
    if (tunnel->name.empty() || tunnel->serverHost.empty())
        return;
    // Counted before the name check, so a refused name also waits longer from one attempt to the
    // next.
    ++reconnectBackoff;
    // The name goes into the request line as it is: one that could change that line is refused.
    if (!is_valid_tunnel_name(tunnel->name)) {
        reportFailure(kFailureHandshake,
                      "tunnel name " + printable(tunnel->name) + " cannot be sent in a request");
        return;
    }
    state = kChannelConnecting;
    wake();
    if (handshake != nullptr) {
        LOG(logging::kError, "handshake already in progress?");
        handshake->cancel();
    }
    // Each attempt gets a new local session and forgets the remote one. Both go into the key
    // blocks in onControlConnected, so keys differ between connections.
    localChannelSession = random_string(kChannelSessionLength);
    remoteChannelSession.clear();
    handshake = new TunnelHandshake(*tunnel, *this);
    handshake->setInterfaceName(interface);
    const std::string& host = serverHost();
    const std::string& port = serverPortOverride.empty() ? tunnel->serverPort : serverPortOverride;
    // The flag keeps the script to one run until removeRoutes clears it. The host is remembered,
    // so the route removed later is the one added here even if the server host has changed by
    // then.
    if (global_flags::channelRoutes && !routesAdded) {
        routesAdded = true;
        routeHost_ = host;
        run_event_script("channel-addroute",
                         quote_shell_argument(host) + " " + quote_shell_argument(interface));
    }
    // Logged only while no failure is on record, so repeated attempts do not fill the log.
    if (lastFailure == kFailureNone)
        LOG(logging::kInfo, "Connecting {} to {}:{}", displayName(true), host, port);
    handshake->connect(host, port);
}

// Entry point for state changes with side effects. Entering connected runs the connected actions,
// also when the channel was connected already; leaving it sweeps the send window; disconnecting
// goes through disconnect, which sets the state itself.
void BondingChannel::setState(int32_t next) {
    tunnel->nextRebuildTime = 0;
    wake();
    const int32_t previous = state;
    if (previous == kChannelConnected) {
        if (next == kChannelConnected) {
            stampTimes();
            runConnectedActions();
            return;
        }
        // Set before the sweep, which therefore finds the channel stalled. On a disconnect the
        // sweep still runs with the state connected.
        if (next == kChannelStalled)
            state = kChannelStalled;
        sweepSendWindow();
    }
    if (next != kChannelDisconnected) {
        state = next;
        // A stall keeps the old times: the time-outs and the quick reconnect go on measuring from
        // the last real traffic.
        if (next != kChannelStalled)
            stampTimes();
        if (next == kChannelConnected)
            runConnectedActions();
        return;
    }
    if (previous == kChannelDisconnected) {
        stampTimes();
        return;
    }
    disconnect();
}

// The values of the tunnel and of this channel are asked for anew on every connect.
void BondingChannel::runConnectedActions() {
    reconnectBackoff = 0;
    // Clearing the failure lets the next connect attempt be logged again.
    reportFailure(kFailureNone, "");
    for (const uint16_t target : {TunnelControlPacket::kTunnelIndex, uint16_t(index)}) {
        const auto request = make_values_request(tunnel->sendSequence++, target);
        tunnel->broadcastControlPacket(request.data(), int(request.size()));
    }
}

void BondingChannel::disconnect() {
    // Its close hook disconnects the channel on its own.
    controlConnection->closeIfOpen();
    // Closing an open connection runs onClosed, onControlClosed and setState, which enters this
    // method a second time. That inner call does the clean-up below and leaves the state
    // disconnected, so the outer one stops here.
    if (state == kChannelDisconnected)
        return;
    if (dataTransport)
        dataTransport->close();
    controlConnection->releaseSsl();
    removeRoutes();
    state = kChannelDisconnected;
    stampTimes();
}

void BondingChannel::removeRoutes() {
    if (!routesAdded)
        return;
    routesAdded = false;
    run_event_script("channel-delroute",
                     quote_shell_argument(routeHost_) + " " + quote_shell_argument(interface));
}

void BondingChannel::onControlConnected(EpollSSLSocket& socket) {
    if (state != kChannelConnecting) {
        LOG(logging::kError, "Invalid state {}", state);
        return;
    }
    // The keys need both session pairs, so they are derived only now, and before the connection is
    // taken over and anything is sent on it.
    sendKeyBlock.derive(hashFunction, index, tunnel->localSession, localChannelSession);
    receiveKeyBlock.derive(hashFunction, index, tunnel->remoteSession, remoteChannelSession);
    // Taken over first, so that the values requests of the connected actions go out on it.
    if (controlConnection->descriptor() != -1)
        LOG(logging::kError, "Internal Error in Control Connection");
    else
        controlConnection->assignSocket(socket);
    // Without the fallback the channel is not usable yet: it waits for the UDP reply token, or for
    // the handshake step to fall back or give up.
    if (!sslFallback) {
        state = kChannelHandshake;
        wake();
        return;
    }
    LOG(logging::kInfo, "{} is now connected (SSL)", displayName(true));
    setState(kChannelConnected);
}

void BondingChannel::reportFailure(int32_t code, const std::string& detail) {
    // The first failure of a kind is logged at once and its next 99 repeats are silent; the 100th
    // is logged and starts the count anew. The counter only moves when the code is unchanged,
    // since the comparison comes first.
    if (code == lastFailure && ++failureRepeats % kFailureLogInterval != 0)
        return;
    lastFailure = code;
    failureRepeats = 0;
    if (code != kFailureNone)
        LOG(logging::kInfo, "{}{}", displayName(true),
            failure_log_text(code, detail, tunnel->usesClientCertificate));
}

// The transport of the handshake's "transportMode"; false, without one, for any other mode.
bool BondingChannel::createDataTransport(int mode) {
    // The old transport is destroyed first, so an unknown mode leaves the channel with none.
    dataTransport.reset();
    switch (TransportMode(mode)) {
        case TransportMode::Udp:
            dataTransport = std::make_unique<BondingChannelDataClientUDPTransport>(*this);
            return true;
        case TransportMode::EncryptedUdp:
            dataTransport = std::make_unique<BondingChannelClientCryptoTransport>(
                *this, std::make_unique<ChannelCipherState>(*tunnel, *this));
            return true;
        case TransportMode::Tcp:
            dataTransport = std::make_unique<BondingChannelTCPDataTransport>(*this);
            return true;
    }
    return false;
}

uint64_t BondingChannel::timeoutUs() const {
    const uint64_t idleUs = uint64_t(tunnel->idlePingInterval) * kUsPerMs;
    // With an idle ping interval of 10000 ms, data sent in the last 10 s gives a time-out of 5 s;
    // an idle channel gets 20 s. With 1000 ms the idle value would be 2 s, so the minimum of 5 s
    // applies.
    return tunnel->now - lastDataSendTime < idleUs
               ? kBusyTimeoutUs
               : std::max(2 * idleUs, uint64_t(kMinIdleTimeoutMs) * kUsPerMs);
}

void BondingChannel::checkTimeouts() {
    const uint64_t now = tunnel->now;
    const uint64_t timeout = timeoutUs();
    if (now - lastAckTime > timeout) {
        LOG(logging::kInfo, "{} Channel timeout", displayName(true));
        // Closing is enough to disconnect the channel, because the close hook changes its state.
        // The same holds for the missing-data case below.
        controlConnection->closeIfOpen();
    } else if (now - lastReceiveTime > timeout) {
        LOG(logging::kInfo, "{} Channel timeout (no data)", displayName(true));
        controlConnection->closeIfOpen();
    }
}

void BondingChannel::checkEnabled() {
    if (enabled && tunnel->enabled)
        return;
    // An open connection is closed and its hook does the rest. The test below relies on the
    // numeric order of the states and leaves a connecting channel to its handshake or connect
    // time-out.
    if (controlConnection->descriptor() != -1)
        controlConnection->closeIfOpen();
    else if (state > kChannelConnecting)
        setState(kChannelDisconnected);
}

void BondingChannel::stepState(bool stepEnded) {
    const uint64_t now = tunnel->now;
    switch (state) {
        case kChannelDisconnected:
            stepDisconnected();
            return;
        case kChannelConnecting:
            if (tickCount <= kConnectTimeoutSteps)
                return;
            LOG(logging::kInfo, "{} Connection Time-Out", displayName(true));
            if (handshake != nullptr)
                handshake->cancel();
            setState(kChannelDisconnected);
            return;
        case kChannelHandshake:
            // The tick runs many times per 50 ms step: the checks belong to the step's end.
            if (!stepEnded || tickCount % kHandshakeCheckSteps != 0)
                return;
            // Checks fall on multiples of 20: at 20, 40, 60 and 80 the token is sent again and at
            // 100 the channel falls back to TLS. If that is not allowed, the token goes on being
            // sent until the time-out at 200.
            if (tickCount >= kFallbackSteps && tunnel->allowSSLFallback) {
                LOG(logging::kInfo, "{} UDP handshake failed, using SSL-fallback",
                    displayName(true));
                sslFallback = true;
                setState(kChannelConnected);
                tickCount = 0;
            } else if (tickCount >= kHandshakeTimeoutSteps) {
                LOG(logging::kInfo, "{}Handshake timeout", displayName(true));
                setState(kChannelDisconnected);
            } else {
                resendHandshakeToken();
            }
            return;
        case kChannelConnected:
            // Held at zero while connected, so the count does not carry the connected time into a
            // later state.
            tickCount = 0;
            // Missing acknowledgements mean a stall only if packets are in transit and a latency
            // was measured; an idle channel has nothing to be acknowledged. Control data arriving
            // later sets the channel back to connected.
            if (earlyStallDetection && stats_.currentLatency != 0 && stats_.inTransit != 0 &&
                now - lastAckTime >= uint64_t(maximumLatency) * kUsPerMs)
                setState(kChannelStalled);
            return;
        case kChannelStalled:
            // Applies only if something was received within the last 100 ms; a channel silent for
            // longer is left to the ordinary time-outs.
            if (quickReconnectOnStall && now - lastReceiveTime < kQuickReconnectUs) {
                LOG(logging::kInfo, "{} Restarting channel as quick reconnect on stall is enabled",
                    displayName(true));
                controlConnection->closeIfOpen();
            }
            return;
        default:
            return;
    }
}

// A lost token would otherwise leave the channel waiting until its fallback or time-out.
void BondingChannel::resendHandshakeToken() {
    // The encrypted transport derives from the plain one and matches too. A TCP transport, or
    // none, has no token to repeat.
    auto* udp = dynamic_cast<BondingChannelDataClientUDPTransport*>(dataTransport.get());
    if (udp == nullptr)
        return;
    const std::string& token = udp->handshakeToken;
    udp->sendRaw(reinterpret_cast<const uint8_t*>(token.data()), token.size());
}

// The wait grows by a step per attempt, and by ten more while the interface is missing.
void BondingChannel::stepDisconnected() {
    if (!enabled || !tunnel->enabled)
        return;
    // The cap depends on the index: channel 2 waits at most 520 steps, or 26 s, and channel 3 at
    // most 530. Channels that have reached their caps therefore do not all retry at the same
    // moment.
    const uint32_t wait =
        std::min(reconnectBackoff, index * kReconnectStepsPerIndex + kMaxReconnectWaitSteps);
    if (tickCount < wait)
        return;
    if (lastFailure == kFailureNoInterface)
        reconnectBackoff += kNoInterfaceBackoffSteps;
    connect();
    // Reset after every attempt, even one that connect refused, so both the next wait and the
    // connect time-out count from here.
    tickCount = 0;
}
