// The client's side of the bonding tunnel: the one tunnel of the process, and the reading back
// of its user configuration at start-up, so that what was saved overrides the command file, and
// the flows of its transparent proxy.
#pragma once

#include "quickconnecttunnel.h"
#include "tunnel/bondingtunnel.h"

class BondingClientTunnel : public BondingTunnel, public QuickConnectTunnel {
  public:
    using BondingTunnel::BondingTunnel;

    // The "delete" request: no channels, no servers, no name, password or current server; later
    // requests fill the tunnel again.
    void clear();

    // Once, after the command file: "remote" and the elements of "remoteChannels" become the
    // remote settings trees of the tunnel and of its channels (as many as there are both), then
    // "config" is applied to the tunnel settings at local access. True with no path set; false
    // for a file that cannot be read or parsed, or that breaks the format, with what was applied
    // before the fault kept.
    bool readUserConfiguration();

    // The server is going down: every channel disconnects and the tunnel moves on to its next
    // server endpoint with a new session.
    void onRemoteShutdown() override;

    // What the quick-connect manager reads and changes.
    bool quickConnectConnected() const override { return connectionState == kTunnelUp; }
    nlohmann::json quickConnectInfo() const override { return metadata; }
    void applyQuickConnect(const QuickConnectSettings& settings) override;

    // The transparent proxy: client flows for the connections accepted here, server flows for
    // those the server opens.
    std::unique_ptr<BondingProxyClientFlow> createProxyClientFlow(uint16_t index,
                                                                  BondingQoSGroup& group,
                                                                  uint32_t queueLength) override;
    std::unique_ptr<BondingProxyServerFlow> createProxyServerFlow(uint16_t index,
                                                                  BondingQoSGroup& group,
                                                                  uint32_t queueLength) override;
};
