// What a channel needs of the tunnel that owns it: the tunnel's clock and identity, its control
// packet numbering and the calls that hand packets and acknowledgements to the flows. The tunnel
// stands above the channels, so the channels see it only through this class.
#pragma once

#include <openssl/ssl.h>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class BondingChannel;
class EPollThread;

class ChannelHost {
  public:
    ChannelHost() = default;
    ChannelHost(const ChannelHost&) = delete;
    ChannelHost& operator=(const ChannelHost&) = delete;
    virtual ~ChannelHost() = default;

    // The event-loop thread that owns the tunnel, its channels and their sockets.
    virtual EPollThread* eventThread() const = 0;
    // Records an error for the next report to the server; `restart` asks for a tunnel restart.
    virtual void addError(int type, const std::string& message, bool restart) = 0;
    // The peer acknowledged a fragment that a channel sent.
    virtual void onFlowAcknowledged(uint16_t flowIndex, uint32_t fragment) = 0;
    // A channel gave a sent fragment up as lost; `lostChannel` (null: none) is not offered it
    // again. False when no channel took it: the caller keeps it and tries again later.
    virtual bool resendFragment(uint16_t flowIndex, uint32_t fragment,
                                BondingChannel* lostChannel) = 0;
    // One received fragment; false when it must not be acknowledged (the peer resends it).
    virtual bool deliverToFlow(uint16_t flowIndex, uint32_t fragment, const uint8_t* payload,
                               size_t length) = 0;

    // Control packets. The reader of a channel's received control bytes: bytes consumed, 0 when
    // the first packet is not complete.
    virtual int processControlPackets(BondingChannel& channel, const uint8_t* bytes,
                                      int length) = 0;
    // Runs what a read of control bytes left for after its callback has returned.
    virtual void afterControlRead() = 0;
    // Writes the packet on every channel in states 2 to 5; false when none took it.
    virtual bool broadcastControlPacket(const uint8_t* bytes, int length) = 0;
    // A shutdown notice came: the rest of the read is dropped, the notice runs after it.
    bool remoteShutdownPending = false;
    // Control reads under way; nested when a reply's flush reads another connection.
    int controlReadDepth = 0;

    // Channels woken since the tunnel's last pass over them.
    uint32_t wokenChannels = 0;
    // Microseconds of CLOCK_MONOTONIC, refreshed by the tunnel: the channels' only clock.
    uint64_t now = 0;
    std::string name;
    std::string serverHost;
    // The session texts: the local one is sent in the handshake, the remote one came in "start".
    std::string localSession;
    std::string remoteSession;
    // Sequence number of the next control packet this tunnel or one of its channels sends.
    uint16_t sendSequence = 0;
    // The "redundantAcks" setting: acknowledgements go out grouped by the tunnel, not per channel.
    bool redundantAcks = true;
    uint64_t sentBytes = 0;
    // When the tunnel next rebuilds its list of connected channels; 0 asks for the next tick.
    uint64_t nextRebuildTime = 0;

    // The name the certificate of the server at `host` must carry.
    virtual std::string certificateName(const std::string& host) const { return host; }

    // What the channel handshake offers: the tunnel's settings and session text.
    SSL_CTX* tlsContext = nullptr;  // not owned
    // A channel connected to a server whose certificate was not checked and the log said so;
    // cleared when checking is turned off again.
    bool uncheckedServerWarned = false;
    std::string password;  // never logged
    bool encryption = false;
    bool allowSSLFallback = true;
    uint32_t idlePingInterval = 5000;  // ms
    uint32_t maxFlowCount = 32;
    uint32_t maxProxyFlowCount = 1;
    uint32_t maxFragmentSize = 1400;  // bytes
    std::string serverPort = "443";
    bool enabled = true;
    bool usesClientCertificate = false;
    bool endpointSwitchPending = false;
    bool layer2 = false;
    // Descriptive texts of the client ("build", "architecture"), sent in the handshake.
    nlohmann::json metadata = nlohmann::json::object();
    // The values of the tunnel's "remoteSettings" section.
    virtual nlohmann::json remoteSettingsOffer() const = 0;

    // What the server's start message settles.
    // Some channel of the tunnel is connected (state 4).
    virtual bool hasConnectedChannel() const = 0;
    // A new session started: the flows are rebuilt for the negotiated counts.
    virtual void resetSession() = 0;
    uint32_t serverBandwidthLimit = 0;  // MBit/s, 0: none
    // The UDP data endpoint that the server named in "start".
    std::string udpHost;
    std::string udpPort;
    bool tapFlag = false;
    bool bondingEnabled = true;
    std::string clientAddress;
    std::string gateway = "169.254.19.1";
    std::string netmask = "24";
    std::string dns;
    std::vector<std::string> routes;
    uint16_t ipFlowCount = 32;
    uint16_t proxyFlowCount = 0;
    bool reverseProxy = false;
};
