// The bonding tunnel: owns the channels, the flows and the control-packet exchange with the
// bonding server. Everything runs on the tunnel's event-loop thread except the error list.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "channel/bondingchannel.h"
#include "channel/channelhost.h"
#include "settings/configurationvalues.h"
#include "tunnel/bondingqosgroup.h"
#include "tunnel/bondingtunneltapdevice.h"
#include "tunnel/configurationchannellist.h"
#include "tunnel/tunnelerrorlist.h"

class TunnelEnvironment;

// A bonding server to try: host name or numeric address, and port.
struct ServerEndpoint {
    std::string host;
    std::string port;
    bool operator==(const ServerEndpoint&) const = default;
};

class BondingTunnel : public ChannelHost {
  public:
    static constexpr size_t kSessionTextLength = 32;

    // The tunnel of an environment, which lists it until it is destroyed; `tlsContext` is the
    // process's client context, for the channels' control connections.
    BondingTunnel(TunnelEnvironment* environment, SSL_CTX* tlsContext);
    // A tunnel outside any environment, on `thread`: no tun device, no packet cache and no
    // "buffers" settings. For tools and tests that need only its channels.
    explicit BondingTunnel(EPollThread* thread);
    ~BondingTunnel() override;

    // The channel of a local interface, made on the first request; a second request for the
    // same name gets the existing channel and a warning.
    BondingChannel* addChannel(const std::string& interfaceName);
    // Takes `channel`, built with the next index, as the last channel and lists its settings.
    BondingChannel* appendChannel(std::unique_ptr<BondingChannel> channel);

    EPollThread* eventThread() const override { return thread_; }
    void addError(int type, const std::string& message, bool restart) override;
    void onFlowAcknowledged(uint16_t flowIndex, uint32_t fragment) override;
    bool resendFragment(uint16_t flowIndex, uint32_t fragment,
                        BondingChannel* lostChannel) override;
    bool deliverToFlow(uint16_t flowIndex, uint32_t fragment, const uint8_t* payload,
                       size_t length) override;

    // Called by the tunnel environment after every pass of the loop.
    virtual void tick();
    // One packet read from the tun or tap device, prefix included; the buffer is reused as soon
    // as the call returns.
    virtual void onLocalPacket(const uint8_t* buffer, size_t length);

    // Channel handshake and session start.
    bool hasConnectedChannel() const override;
    nlohmann::json remoteSettingsOffer() const override { return remoteSettingsValues; }
    void resetSession() override;

    // Fragments the QoS groups may still send; a resend uses budget but is never held back.
    int32_t sendBudget = 0;

    // Control packets (bondingtunnelcontrol.cpp).
    int processControlPackets(BondingChannel& channel, const uint8_t* bytes, int length) override;
    void afterControlRead() override;
    bool broadcastControlPacket(const uint8_t* bytes, int length) override;
    // One grouped acknowledgement of every channel's received numbers; kept for the next call
    // when no channel took it.
    void sendGroupAck();
    // The recorded errors, when a report is due, on every usable channel.
    void reportErrors();
    // The server sent its shutdown notice.
    virtual void onRemoteShutdown() {}

    // The schedulers of the IP flows and of the bonding proxy flows; declared before the flows,
    // which leave their group when they are destroyed.
    BondingQoSGroup ipQoSGroup{*this};
    BondingQoSGroup proxyQoSGroup{*this};

    std::vector<std::unique_ptr<BondingChannel>> channels;
    // Channels in state 4 as of the last rebuild, in channel order.
    std::vector<BondingChannel*> connectedChannels;
    // The newest control sequence seen from the server.
    uint16_t receiveSequence = 0xffff;
    // The tunnel's settings as the server reads (level 48) and writes (level 32) them.
    ConfigurationValues settings;
    // The server's settings of the tunnel: description tree and plain values.
    nlohmann::json remoteSettings;
    nlohmann::json remoteSettingsValues;
    TunnelErrorList errors;

    // Where the IP flows write the packets they receive; the tunnel is in its list.
    TunnelEnvironment* environment = nullptr;
    // Tap mode as the handshake agreed; the tap device exists only then.
    bool useTap = false;
    std::unique_ptr<BondingTunnelTapDevice> tapDevice;
    // "maxDejitter": milliseconds a received packet may be held back; 0 turns de-jitter off.
    uint32_t maxDejitter = 0;

    // Milliseconds of CLOCK_MONOTONIC at construction and at an endpoint switch.
    uint32_t startTime = 0;
    // The servers to try in turn; `serverHost` and `serverPort` are the current one.
    std::vector<ServerEndpoint> serverEndpoints;
    uint32_t currentEndpoint = 0;
    // Where the user configuration is kept; empty: nowhere.
    std::string userConfigurationPath;

    // Tunnel settings: "name", "password" and "encryption" are the host's, "maxConcurrentChannels"
    // the IP QoS group's.
    std::string monitorApiKey;
    ConfigurationChannelList interfaces{*this};
    ConfigurationValues advancedSettings;
    ConfigurationValues bondingProxySettings;

    // Advanced settings; the host holds those the channels read ("maxFlowCount",
    // "maxProxyFlowCount", "idlePingInterval", "maxFragmentSize", "redundantAcks",
    // "allowSSLFallback"), the IP QoS group four more.
    uint32_t maxBandwidth = 150;  // MBit/s, 0: no limit
    bool logPacketDrops = false;
    int32_t packetQueueLimit = 256;     // packets
    int32_t packetDropThreshold = 256;  // packets
    uint32_t pingInterval = 250;        // ms
    uint32_t tunnelTimeout = 10000;     // ms
    bool forceRetransmits = false;
    uint32_t maxFlowQueueLength = 12000;  // fragments
    uint32_t redundantAckInterval = 1;    // ms
    bool udpDirectDrop = false;
    uint32_t udpDirectDropThreshold = 0;  // packets
    uint32_t backupCycleDuration = 10;    // s

    // Bonding proxy settings (four more are the proxy QoS group's), given to every proxy flow.
    uint32_t maxQueueFill = 8192;
    uint32_t maxUnsentFill = 128;

  private:
    void registerSettings();

    int onAck(BondingChannel& channel, const uint8_t* packet, int available);
    int onSslDataPacket(BondingChannel& channel, const uint8_t* packet, int available);
    int onValuesRequest(const uint8_t* packet, int available);
    int onSettingsPacket(const uint8_t* packet, int available);
    int onResponsePacket(const uint8_t* packet, int available);
    int onGroupAck(BondingChannel& channel, const uint8_t* packet, int available);
    int onErrorReport(const uint8_t* packet, int available);
    // Settings of the tunnel (an index with the top bit set) or of a channel; null for none.
    ConfigurationValues* settingsAt(uint16_t index);
    void sendResponse(uint16_t index, const std::string& text);

    EPollThread* thread_;
    std::array<uint8_t, TunnelControlPacket::kMaxGroupAckBytes> groupAck_{};
    int groupAckFill_ = 0;
    std::vector<BondingChannel*> groupAckTargets_;
};
