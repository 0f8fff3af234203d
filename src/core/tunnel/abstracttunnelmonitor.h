// The live chart feed of a tunnel: connections attach, receive the chart schema once and then
// every sample the tunnel's tick asks for. The tunnel does not know the web server, so an
// attached connection is seen through TunnelMonitorClient.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

class TunnelMonitorClient {
  public:
    virtual ~TunnelMonitorClient() = default;
    // Whether a message of `bytes` would leave whole now; a client that cannot take it misses
    // that sample.
    virtual bool canTakeMonitorText(size_t bytes) const = 0;
    // May close the client, which then leaves the monitor from inside this call.
    virtual void sendMonitorText(const std::string& text) = 0;
    // The monitor is being destroyed: forget it, it sends nothing more.
    virtual void onMonitorGone() = 0;
};

class AbstractTunnelMonitor {
  public:
    AbstractTunnelMonitor() = default;
    AbstractTunnelMonitor(const AbstractTunnelMonitor&) = delete;
    AbstractTunnelMonitor& operator=(const AbstractTunnelMonitor&) = delete;
    virtual ~AbstractTunnelMonitor();

    virtual std::string sample() = 0;
    // Refreshes the parts of the schema that change with the tunnel.
    virtual void updateChannelNames() {}
    // A message an attached client sent; false: it is to be closed.
    virtual bool onClientMessage(TunnelMonitorClient* client, const std::string& message);

    // One sample to every attached client that can take it whole; none taken without clients.
    void broadcast();
    // Sends the schema, then lists the client; a client already listed is refused.
    void addClient(TunnelMonitorClient* client);
    bool removeClient(TunnelMonitorClient* client);
    size_t clientCount();

  protected:
    nlohmann::json schema;

  private:
    // Recursive: a send that fails closes its client, which leaves from inside the broadcast.
    std::recursive_mutex mutex_;
    std::vector<TunnelMonitorClient*> clients_;
};
