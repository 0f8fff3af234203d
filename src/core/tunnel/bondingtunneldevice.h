// The environment's tun device: every packet read from it goes to the first tunnel of the
// environment, prefix included.
#pragma once

#include <array>

#include "tunnel/epolltuntap.h"

class TunnelEnvironment;

class BondingTunnelDevice : public EpollTuntap {
  public:
    explicit BondingTunnelDevice(TunnelEnvironment* environment);
    ~BondingTunnelDevice() override = default;

    void onQueueEvent(const epoll_event& event, size_t queue) override;

  private:
    TunnelEnvironment* environment_;
    std::array<uint8_t, kReadBufferBytes> buffer_;
};
