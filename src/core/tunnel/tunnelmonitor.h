// The monitor of one bonding tunnel: the chart schema of its global and per-channel series and
// the samples of their current values, read on the tunnel's thread.
#pragma once

#include <string>

#include "tunnel/abstracttunnelmonitor.h"

class BondingTunnel;

class TunnelMonitor : public AbstractTunnelMonitor {
  public:
    static constexpr int kGlobalSeries = 4;
    static constexpr int kChannelSeries = 10;

    // Builds the schema; touches nothing of the tunnel, which may still be under construction.
    explicit TunnelMonitor(BondingTunnel* tunnel);

    // [[global values], [channel 1 values], ...], compact.
    std::string sample() override;
    // "names": the channels' display names without the tunnel's, in channel order.
    void updateChannelNames() override;

  private:
    BondingTunnel* tunnel_;
};
