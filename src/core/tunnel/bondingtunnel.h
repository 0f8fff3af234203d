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
#include "tunnel/abstracttunnelmonitor.h"
#include "tunnel/bondingqosgroup.h"
#include "tunnel/bondingtunneltapdevice.h"
#include "tunnel/budgetwindow.h"
#include "tunnel/configurationchannellist.h"
#include "tunnel/flow.h"
#include "tunnel/tunnelerrorlist.h"

class BondingIPFlow;
class BondingProxyClientFlow;
class BondingProxyServerFlow;
class TunnelEnvironment;

enum TunnelConnectionState : int { kTunnelDown = 0, kTunnelUp = 1, kTunnelLosing = 2 };

// One bonding server the tunnel may connect to. `name` is the host name that `host`, an
// address, was looked up for, and the name the server's certificate must carry; empty when
// `host` was given as it is.
struct ServerEndpoint {
    std::string host;
    std::string port;
    std::string name = {};
    bool operator==(const ServerEndpoint&) const = default;
};

class BondingTunnel : public ChannelHost {
  public:
    static constexpr size_t kSessionTextLength = 32;
    // Refusals in a row after which the flows are taken as stuck and the tunnel restarts.
    static constexpr uint32_t kMaxRefusals = 25;
    static constexpr uint64_t kMonitorIntervalUs = 50000;
    // One channel per local interface; each holds about 2 MB of tables, so a request naming
    // thousands of interfaces must not be able to build them all.
    static constexpr size_t kMaxChannels = 32;

    // The tunnel of an environment, which lists it until it is destroyed; `tlsContext` is the
    // process's client context, for the channels' control connections.
    BondingTunnel(TunnelEnvironment* environment, SSL_CTX* tlsContext);
    // A tunnel outside any environment, on `thread`: no tun device and no "buffers" settings;
    // its flows take buffers from `cache`, and without one it has no flows. For tools and tests.
    explicit BondingTunnel(EPollThread* thread, PacketCache* cache = nullptr);
    ~BondingTunnel() override;

    // The channel of a local interface, made on the first request; a second request for the
    // same name gets the existing channel and a warning. Null, logged, when the tunnel has
    // kMaxChannels already.
    BondingChannel* addChannel(const std::string& interfaceName);
    // Takes `channel`, built with the next index, as the last channel and lists its settings;
    // the caller checks the bound.
    BondingChannel* appendChannel(std::unique_ptr<BondingChannel> channel);
    // The channel at that place of the list; null past its end.
    BondingChannel* channelAt(size_t index) const {
        return index < channels.size() ? channels[index].get() : nullptr;
    }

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

    // Packet path (bondingtunnelpackets.cpp).
    // One data packet carried by a control packet of type 3; bytes consumed, 0 while incomplete.
    int onSslDataPacket(BondingChannel& channel, const uint8_t* packet, int available);
    Flow* flowAt(uint16_t index) const {
        return index < flows_.size() ? flows_[index].get() : nullptr;
    }

    // The transparent proxy's flows, built by every session reset behind the IP flows through
    // the factories: none here; the client application builds them. A factory gets the flow's
    // index, the proxy QoS group and "maxFlowQueueLength".
    virtual std::unique_ptr<BondingProxyClientFlow> createProxyClientFlow(uint16_t index,
                                                                          BondingQoSGroup& group,
                                                                          uint32_t queueLength);
    virtual std::unique_ptr<BondingProxyServerFlow> createProxyServerFlow(uint16_t index,
                                                                          BondingQoSGroup& group,
                                                                          uint32_t queueLength);
    // Entry i: proxy flow i of its kind, or none when the factory built none.
    const std::vector<BondingProxyClientFlow*>& proxyClientFlows() const {
        return proxyClientFlows_;
    }
    const std::vector<BondingProxyServerFlow*>& proxyServerFlows() const {
        return proxyServerFlows_;
    }
    // The client flow that the proxy listener chose last.
    uint16_t proxyListenerPosition = 0;
    PacketCache* packetCache() const { return packetCache_; }

    // Server endpoints and the user configuration (bondingtunnelendpoints.cpp).
    // Moves on to the next endpoint and starts a new session; refused while connected.
    void useAlternativeEndpoint();
    // {"config", "remote", "remoteChannels"}: what restores the tunnel after a restart.
    nlohmann::json buildUserConfiguration();

    // Channel handshake and session start.
    std::string certificateName(const std::string& host) const override;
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
    // Answers to values requests and settings go out as they are read, but at most
    // kAnswerBytesPerPass of answers per pass of the loop (the answer that crosses it still
    // goes) and only while a control connection takes them: building one costs far more than
    // reading its request and grows with its size, so a flood of requests must not hold the loop.
    // The rest wait for the next ticks; a request repeated while its answer waits is answered
    // once, with the values of then. The tick calls it with a fresh budget.
    static constexpr int kAnswerBytesPerPass = 8192;
    void sendAnswers(bool newPass);
    size_t pendingAnswers() const { return answerQueue_.size() - answerHead_; }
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
    // The chart feed of the web interface, sampled by the tick every kMonitorIntervalUs.
    std::unique_ptr<AbstractTunnelMonitor> monitor;

    // Where the IP flows write the packets they receive; the tunnel is in its list.
    TunnelEnvironment* environment = nullptr;
    // The tap device, while the handshake's tap flag holds.
    std::unique_ptr<BondingTunnelTapDevice> tapDevice;
    // "maxDejitter": milliseconds a received packet may be held back; 0 turns de-jitter off.
    uint32_t maxDejitter = 0;

    // Milliseconds of CLOCK_MONOTONIC at construction and at an endpoint switch.
    uint32_t startTime = 0;
    std::vector<ServerEndpoint> serverEndpoints;
    uint32_t currentEndpoint = 0;
    // Where the user configuration is saved after each change of the settings; empty: nowhere.
    std::string userConfigurationPath;

    // Connection state as the host's configuration sees it (bondingtunneltick.cpp), with the
    // milliseconds of CLOCK_MONOTONIC when it last became up and losing.
    int connectionState = kTunnelDown;
    uint32_t upTime = 0;
    uint32_t downTime = 0;
    // Set by the client application: tap mode names and the transparent proxy's port and
    // interface, for the events.
    std::string tapName;
    std::string bridgeName;
    std::string bondingProxyPort;
    std::string bondingProxyInterface;

    // Accounting: unsent fragments of the active IP flows at the last tick and the most that one
    // of them holds since, for the drop rules; received payload bytes and the per-second rates.
    int32_t queuedTotal = 0;
    int32_t heaviestUnsent = 0;
    // The tick's step that takes the two above, and each active flow's unsent count, anew.
    void updateQueuedTotal();
    uint64_t receivedBytes = 0;
    // Channel ticks made by the passes: channels with nothing to do cost none.
    uint64_t channelVisits = 0;
    uint64_t incomingRate = 0;  // bytes/s
    uint64_t outgoingRate = 0;  // bytes/s
    // Local packets dropped because no stream record can hold them.
    uint64_t oversizedDrops = 0;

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
    void buildFlows();
    void buildProxyFlows(uint16_t firstIndex);
    void serveProxyFlows();

    // Tick steps and the connection state (bondingtunneltick.cpp).
    void restartIfAsked();
    void sendRemoteSettings();
    void sendChannelRemoteSettings(BondingChannel& channel);
    uint32_t sendTokenSum();
    void schedule(uint32_t tokens);
    void saveUserConfiguration();
    void tickChannels();
    void tickChannel(BondingChannel& channel);
    void updateRates();
    void rebuildChannelLists();
    void followConnectionState();
    void runUpActions();
    void runDownActions(bool deleteTap);
    void revertDns();
    void bringTapUp();
    // The valid DNS servers as quoted arguments; the tap device's name and the bridge name.
    std::string dnsArguments() const;
    std::string tapEventArguments() const;
    // Endpoint check while the tunnel is down (bondingtunnelendpoints.cpp).
    void checkEndpoint();

    int onAck(BondingChannel& channel, const uint8_t* packet, int available);
    int onValuesRequest(const uint8_t* packet, int available);
    int onSettingsPacket(const uint8_t* packet, int available);
    int onResponsePacket(const uint8_t* packet, int available);
    int onGroupAck(BondingChannel& channel, const uint8_t* packet, int available);
    int onErrorReport(const uint8_t* packet, int available);
    // Settings of the tunnel (an index with the top bit set) or of a channel; null for none.
    ConfigurationValues* settingsAt(uint16_t index);
    enum Answer : uint8_t { kNoAnswer = 0, kValuesAnswer = 1, kErrorAnswer = 2 };
    void queueAnswer(uint16_t index, Answer answer);
    int sendAnswer(uint16_t index, Answer answer);

    EPollThread* thread_;
    PacketCache* packetCache_ = nullptr;
    // Entry i: the flow of index i, or none; indexes past the end name no flow.
    std::vector<std::unique_ptr<Flow>> flows_;
    std::vector<BondingIPFlow*> ipFlows_;
    std::vector<BondingProxyClientFlow*> proxyClientFlows_;
    std::vector<BondingProxyServerFlow*> proxyServerFlows_;
    // The proxy flows that the last tick served.
    uint16_t proxyRoundRobin_ = 0;
    BudgetWindow budgetWindow_;
    uint32_t refusals_ = 0;
    uint64_t receivedBytesSecondAgo_ = 0;
    uint64_t sentBytesSecondAgo_ = 0;
    uint64_t nextRateTime_ = 0;
    uint64_t lastGroupAckTime_ = 0;
    uint64_t nextMonitorTime_ = 0;
    // The earliest time a channel has timed work; the pass skips the channels until then
    // unless one was woken.
    uint64_t nextChannelTickTime_ = 0;
    // What the up actions ran, so that the down actions undo exactly that: each route with its
    // gateway, DNS, the bonding proxy.
    std::vector<std::string> routesAdded_;
    bool dnsSet_ = false;
    bool bondingProxyEnabled_ = false;
    std::array<uint8_t, TunnelControlPacket::kMaxGroupAckBytes> groupAck_{};
    int groupAckFill_ = 0;
    std::vector<BondingChannel*> groupAckTargets_;
    // One entry per index with an answer waiting, in the order asked; the kind per index.
    std::vector<uint16_t> answerQueue_;
    size_t answerHead_ = 0;
    std::vector<uint8_t> answerKinds_;
    int answerBudget_ = kAnswerBytesPerPass;
};
