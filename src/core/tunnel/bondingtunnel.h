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
#include "tunnel/bondingtunneltapdevice.h"
#include "tunnel/tunnelerrorlist.h"

class TunnelEnvironment;

class BondingTunnel : public ChannelHost {
  public:
    explicit BondingTunnel(EPollThread* thread);
    ~BondingTunnel() override;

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

    // Where the IP flows write the packets they receive.
    TunnelEnvironment* environment = nullptr;
    // Tap mode as the handshake agreed; the tap device exists only then.
    bool useTap = false;
    std::unique_ptr<BondingTunnelTapDevice> tapDevice;
    // "maxDejitter": milliseconds a received packet may be held back; 0 turns de-jitter off.
    uint32_t maxDejitter = 0;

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

  private:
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
