// The transparent proxy's listening port: the system redirects local TCP connections to it, and
// each accepted one becomes a session of the tunnel's proxy client flows, taken in turn, with
// the connection's original destination.
#pragma once

#include "sockets/epollsocketlistener.h"

class BondingTunnel;

class BondingProxyListener : public EpollSocketListener {
  public:
    BondingProxyListener(EPollThread* thread, BondingTunnel* tunnel)
        : EpollSocketListener(thread), tunnel_(tunnel) {}
    ~BondingProxyListener() override = default;

    void onAccept(int descriptor, const sockaddr* address, socklen_t addressLength,
                  bool ipv6) override;

  private:
    BondingTunnel* tunnel_;
};
