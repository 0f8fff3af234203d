// A layer-2 tunnel's own tap device: every frame read from it goes to that tunnel, prefix
// included.
#pragma once

#include <array>

#include "tunnel/epolltuntap.h"

class BondingTunnel;

class BondingTunnelTapDevice : public EpollTuntap {
  public:
    // On the event-loop thread the tunnel lives on.
    explicit BondingTunnelTapDevice(BondingTunnel* tunnel);
    ~BondingTunnelTapDevice() override = default;

    void onQueueEvent(const epoll_event& event, size_t queue) override;

  private:
    BondingTunnel* tunnel_;
    std::array<uint8_t, kReadBufferBytes> buffer_;
};
