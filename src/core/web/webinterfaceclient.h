// One connection of the web interface. Requests below "/tunnel/" may open the served tunnel's
// configuration or monitor endpoint as a WebSocket; everything else is a static file. An opened
// endpoint moves the connection to the tunnel's thread once the event that opened it is over,
// and from then on it is served there: configuration messages read and change the tunnel's
// settings, the monitor sends the chart schema and its samples.
#pragma once

#include <cstddef>
#include <string>

#include "tunnel/abstracttunnelmonitor.h"
#include "web/httpserverclient.h"

class BondingTunnel;
class WebInterfaceThread;

class WebInterfaceClient : public HTTPServerClient, public TunnelMonitorClient {
  public:
    enum Endpoint : int { kNoEndpoint = 0, kConfigEndpoint = 1, kMonitorEndpoint = 2 };

    // A plain connection of the web interface thread; it lists itself with the thread.
    WebInterfaceClient(WebInterfaceThread* webThread, int descriptor);
    ~WebInterfaceClient() override;

    // On the new thread after the move: registers, sends what waits, attaches to the monitor.
    void attachHandles() override;
    void onEvent(const epoll_event& event) override;
    void onClosed() override;
    bool handleRequest() override;
    void onWebSocketMessage(const std::string& message) override;

    bool canTakeMonitorText(size_t bytes) const override;
    void sendMonitorText(const std::string& text) override;
    void onMonitorGone() override { monitor_ = nullptr; }

    int endpoint() const { return endpoint_; }
    AbstractTunnelMonitor* monitor() const { return monitor_; }

  private:
    // Each answers the request (an error page or the handshake).
    void openConfig(const std::string& key);
    void openMonitor(const std::string& key);
    // After a handshake: the endpoint is open and the connection moves once this event is over.
    void openEndpoint(int endpoint, EPollThread* target);
    void onConfigMessage(const std::string& message);
    void leaveMonitor();

    WebInterfaceThread* webThread_;
    int endpoint_ = kNoEndpoint;
    BondingTunnel* tunnel_ = nullptr;
    AbstractTunnelMonitor* monitor_ = nullptr;
    EPollThread* moveTo_ = nullptr;
};
