// The server's "start" message: the first channel of a new session sets the tunnel up, every
// channel sets itself up and takes the handshake's connection as its control connection.
#include <algorithm>

#include "base/log.h"
#include "channel/bondingchannel.h"
#include "channel/bondingchannelcontrolconnection.h"
#include "channel/tunnelhandshake.h"
#include "settings/globalflagregistry.h"

namespace {

constexpr char kAnyHost[] = "0.0.0.0";
// Assumed when the "start" message has no "flowGroups".
constexpr uint16_t kLegacyFlowGroups = 2048;
// Exclusive bound: IP and proxy flows together may reach 65533, so each count also fits the 16-bit
// fields of the tunnel.
constexpr uint32_t kMaxFlowTotal = 65534;
constexpr uint32_t kMaxFragmentSize = 1400;
constexpr char kFlowNegotiationFailed[] = "Flow group negotiation failed";
// Without a packet hash the one-time MAC keys of the encrypted transport would be public.
constexpr char kEncryptionWithoutHash[] = "Encryption needs a packet hash, not hmac mode 3";

}  // namespace

// Expects to run inside the try block of readLines: a required key that is missing throws, and the
// handler there reports the failure and aborts.
bool TunnelHandshake::startSession(const nlohmann::json& message) {
    if (message.is_object() && message.contains("maxBandwidth"))
        tunnel_.serverBandwidthLimit = message.at("maxBandwidth").get<uint32_t>();
    if (message.contains("channelSession"))
        channel_.remoteChannelSession = message.at("channelSession").get<std::string>();
    const std::string session = message.at("session").get<std::string>();
    // A channel that gets the session the tunnel already has joins it and skips the tunnel setup.
    // Another id means the tunnel has to be set up again first.
    if (session != tunnel_.remoteSession && !startNewSession(message))
        return false;
    // Stored only after the setup succeeded, so that a refused session is not taken for a known
    // one at the next attempt.
    tunnel_.remoteSession = session;
    setUpChannel(message);
    // setUpChannel returns nothing; a failure in it shows only through done_, which setFailure
    // sets.
    return !done_;
}

bool TunnelHandshake::startNewSession(const nlohmann::json& message) {
    // A new session replaces the endpoint, addresses and flow counts that a connected channel is
    // still using, so it is refused while there is one.
    if (tunnel_.hasConnectedChannel()) {
        setFailure(kFailureSession, "");
        abort();
        return false;
    }
    tunnel_.udpPort = message.at("port").get<std::string>();
    tunnel_.udpHost = message.at("host").get<std::string>();
    // A server listening on all its addresses names none that can be reached, so the host this
    // channel connects to is used instead.
    if (tunnel_.udpHost == kAnyHost)
        tunnel_.udpHost = channel_.serverHost();
    LOG(logging::kInfo, "{} UDP data endpoint is {}:{}", tunnel_.name, tunnel_.udpHost,
        tunnel_.udpPort);
    // Tap mode needs both the local flag and the server's consent; a missing "useTap" counts as
    // no.
    tunnel_.tapFlag = global_flags::tapInterface && message.contains("useTap") &&
                      message.at("useTap").get<bool>();
    if (message.contains("bondingEnabled"))
        tunnel_.bondingEnabled = message.at("bondingEnabled").get<bool>();
    applyAddresses(message);
    if (!negotiateFlows(message))
        return false;
    LOG(logging::kInfo, "{} starting new session", tunnel_.name);
    applyFragmentSize(message);
    // Comes after the negotiated values are in place and is not reached when the flow negotiation
    // fails.
    tunnel_.resetSession();
    return true;
}

void TunnelHandshake::applyAddresses(const nlohmann::json& message) {
    // Without "net" a fixed link-local pair with a 24-bit prefix is used, and the DNS server and
    // routes keep their former values.
    if (!message.contains("net")) {
        LOG(logging::kWarning, "Legacy endpoint - how did you even get this version?");
        tunnel_.clientAddress = "169.254.19.2";
        tunnel_.gateway = "169.254.19.1";
        tunnel_.netmask = "24";
        return;
    }
    const nlohmann::json& net = message.at("net");
    tunnel_.clientAddress = net.at("ip").get<std::string>();
    tunnel_.gateway = net.at("gateway").get<std::string>();
    tunnel_.netmask = net.at("netmask").get<std::string>();
    tunnel_.dns = net.at("dns").get<std::string>();
    tunnel_.routes.clear();
    for (const nlohmann::json& route : net.at("routes")) {
        std::string text = route.get<std::string>();
        // Repeated routes are stored once, in the order of their first appearance.
        if (std::find(tunnel_.routes.begin(), tunnel_.routes.end(), text) == tunnel_.routes.end())
            tunnel_.routes.push_back(std::move(text));
    }
}

// Writes the counts to the tunnel only after all checks have passed; a refusal leaves the former
// ones in place.
bool TunnelHandshake::negotiateFlows(const nlohmann::json& message) {
    uint32_t groups = kLegacyFlowGroups;
    if (message.contains("flowGroups")) {
        groups = message.at("flowGroups").get<uint32_t>();
        // The server may lower the offered number of groups but not raise it.
        if (groups > tunnel_.maxFlowCount) {
            setFailure(kFailureNegotiation, kFlowNegotiationFailed);
            abort();
            return false;
        }
        if (groups < tunnel_.maxFlowCount)
            LOG(logging::kInfo, "Remote can only handle {} flow groups, {} were requested.", groups,
                tunnel_.maxFlowCount);
    } else {
        LOG(logging::kInfo, "Legacy endpoint!");
    }
    // Without "proxyFlows" there is one proxy flow and no reverse proxy, even if the message has
    // "reverseProxy".
    uint32_t proxyFlows = 1;
    bool reverse = false;
    if (message.contains("proxyFlows")) {
        proxyFlows = message.at("proxyFlows").get<uint32_t>();
        if (proxyFlows > tunnel_.maxProxyFlowCount) {
            setFailure(kFailureNegotiation, kFlowNegotiationFailed);
            abort();
            return false;
        }
        reverse = message.contains("reverseProxy") && message.at("reverseProxy").get<bool>();
    }
    // Reverse proxying needs a second set of proxy flows: 65000 groups with 300 proxy flows make
    // 65300 and pass, but 65600 with reverse and are refused. Summed in 64 bits, so large 32-bit
    // counts cannot wrap to a small total.
    const uint64_t total = uint64_t(groups) + proxyFlows + (reverse ? proxyFlows : 0);
    if (total >= kMaxFlowTotal) {
        setFailure(kFailureNegotiation, kFlowNegotiationFailed);
        abort();
        return false;
    }
    tunnel_.ipFlowCount = uint16_t(groups);
    tunnel_.proxyFlowCount = uint16_t(proxyFlows);
    tunnel_.reverseProxy = reverse;
    return true;
}

void TunnelHandshake::applyFragmentSize(const nlohmann::json& message) {
    if (!message.contains("maxFragmentSize"))
        return;
    // A server value of 1500 is cut to 1400, while 1200 is taken as it is.
    const uint32_t size = std::min(message.at("maxFragmentSize").get<uint32_t>(), kMaxFragmentSize);
    if (size == tunnel_.maxFragmentSize)
        return;
    LOG(logging::kInfo, "{} Remote set max fragment size to {}", tunnel_.name, size);
    tunnel_.maxFragmentSize = size;
}

void TunnelHandshake::setUpChannel(const nlohmann::json& message) {
    // If the key is missing, the channel keeps its former setting.
    if (message.contains("preferSSL"))
        channel_.sslFallback = message.at("preferSSL").get<bool>();
    // A missing "hmac" or "transportMode" is treated as 0.
    const int hmac = message.contains("hmac") ? message.at("hmac").get<int>() : 0;
    const int mode = message.contains("transportMode") ? message.at("transportMode").get<int>() : 0;
    channel_.hashFunction = select_packet_hash(hmac);
    // Refused before the connection is taken over, so the channel shows why instead of waiting
    // in its handshake for a transport that will never start.
    if (TransportMode(mode) == TransportMode::EncryptedUdp &&
        channel_.hashFunction == packet_hash_none) {
        setFailure(kFailureNegotiation, kEncryptionWithoutHash);
        abort();
        return;
    }
    // From here on the channel holds the connection, so the data transport is created with the
    // control connection already in place.
    channel_.onControlConnected(*this);
    if (!channel_.createDataTransport(mode)) {
        setFailure(kFailureBadResponse, "Could not negotiate suitable transport mode");
        abort();
        return;
    }
    // The tokens are read only when a separate data transport will be used, so a "start" message
    // for the TLS fallback may omit them.
    if (channel_.sslFallback || !channel_.dataTransport)
        return;
    channel_.dataTransport->handshakeToken = message.at("handshake").get<std::string>();
    channel_.dataTransport->replyToken = message.at("response").get<std::string>();
    // Both tokens are set before connecting; if one is missing, the exception leaves before this
    // call.
    channel_.dataTransport->connect(channel_.interface, tunnel_);
}
