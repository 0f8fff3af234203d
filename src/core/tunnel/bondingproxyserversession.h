// The session of a connection the far end asked for: connects out without blocking and
// confirms with Open once the connection is up, or answers Close when it fails.
#pragma once

#include <netinet/in.h>

#include "tunnel/bondingproxysession.h"

class BondingProxyServerFlow;

class BondingProxyServerSession : public BondingProxySession {
  public:
    BondingProxyServerSession(BondingProxyServerFlow* flow, uint16_t index);
    ~BondingProxyServerSession() override = default;

    // Starts the connect; false when it failed at once (logged), and the session is unused.
    bool connectTo(const sockaddr_in& destination);

  protected:
    void onSocketReady() override;

  private:
    BondingProxyServerFlow* serverFlow_;
};
