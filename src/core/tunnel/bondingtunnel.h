// The bonding tunnel: owns the channels, the flows and the control-packet exchange with the
// bonding server. Everything runs on the tunnel's event-loop thread except the error list.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "channel/channelhost.h"
#include "tunnel/bondingtunneltapdevice.h"

class TunnelEnvironment;

// One recorded error; `repetitions` counts the same error recorded again right after it.
struct TunnelErrorEntry {
    int32_t type = 0;
    std::string message;
    int32_t repetitions = 0;
};

class BondingTunnel : public ChannelHost {
  public:
    static constexpr size_t kMaxErrors = 64;

    explicit BondingTunnel(EPollThread* thread);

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

    // Fragments the QoS groups may still send; a resend uses budget but is never held back.
    int32_t sendBudget = 0;
    std::vector<TunnelErrorEntry> errorList;
    std::mutex errorMutex;
    bool restartFlag = false;

  private:
    EPollThread* thread_;
};
