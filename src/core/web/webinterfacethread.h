// The web interface's event-loop thread "webserver". It starts idle: it listens nowhere until
// a listen address is set. Its settings are written by the main thread's control requests and
// reach it through its callback queue, so only this thread ever reads them. It owns the
// listener and the plain HTTP connections; a connection whose WebSocket endpoint opens moves to
// the main thread and stays listed until it is destroyed there.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "eventloop/epollthread.h"
#include "web/weblogring.h"

class BondingTunnel;
class WebInterfaceClient;
class WebInterfaceListener;

struct WebInterfaceSettings {
    std::string host;  // empty: no listener
    std::string port;
    std::string webRoot;
    std::string configApiKey;  // empty admits nobody
    bool allowConfig = true;
    bool allowMonitor = true;
    // The served tunnel's "name" and "monitorApiKey", as the tunnel's thread last handed them on.
    std::string tunnelName;
    std::string monitorApiKey;
};

class WebInterfaceThread : public EPollThread {
  public:
    static constexpr int kWaitTimeoutMs = 50;
    static constexpr const char* kLogOutputName = "weblog";
    // A plain connection silent for longer is closed.
    static constexpr int64_t kIdleLimitUs = 15000000;
    // Each connection holds three 128 KiB buffers. At the limit a new connection takes the place
    // of the plain one silent longest; while fewer than kSpareClients plain ones are open, it is
    // let in beyond the limit, so that a configuration user can present a key even while every
    // other place is a WebSocket.
    static constexpr size_t kMaxClients = 32;
    static constexpr size_t kSpareClients = 4;
    // Open endpoints. A monitor beyond them is refused; a configuration connection beyond them
    // makes the monitor open longest (or else the configuration connection open longest) close.
    static constexpr size_t kMaxWebSockets = 32;

    // Starts the thread and the "weblog" log output at once. `mainThread` takes the
    // configuration connections.
    explicit WebInterfaceThread(EPollThread* mainThread);
    ~WebInterfaceThread() override;

    // From the main thread; each change runs on this thread in the order made. After the
    // thread has ended they are only stored.
    void setListenAddress(const std::string& host, const std::string& port);
    void setAllowConfig(bool allow);
    void setAllowMonitor(bool allow);
    void setConfigApiKey(const std::string& key);
    void setWebRoot(const std::string& path);
    // The tunnel whose endpoints are served; set before the main loop runs.
    void setTunnel(BondingTunnel* tunnel) { tunnel_ = tunnel; }
    // On the tunnel's thread, after every pass: hands on the tunnel's name and monitor key
    // when they changed.
    void publishTunnelKeys(const std::string& name, const std::string& monitorApiKey);

    // On this thread only (or once it has ended).
    const WebInterfaceSettings& settings() const { return settings_; }
    WebInterfaceListener* listener() const { return listener_; }
    BondingTunnel* tunnel() const { return tunnel_; }
    EPollThread* mainThread() const { return mainThread_; }
    const WebLogRing& logRing() const { return logRing_; }

    // Connections list themselves for their lifetime, from either thread.
    void addClient(WebInterfaceClient* client);
    void removeClient(WebInterfaceClient* client);
    size_t clientCount() const;
    // On the listener's accept: makes room for one more connection, closing the plain one
    // silent longest when the list is full.
    void admitClient();
    // On this thread, before a monitor's handshake: whether an endpoint is free.
    bool hasWebSocketPlace() const;
    // On this thread, after a handshake: `client` holds an endpoint (WebInterfaceClient's
    // Endpoint) and is moving to `home`. A configuration connection beyond kMaxWebSockets makes
    // another endpoint yield.
    void endpointOpened(WebInterfaceClient* client, int endpoint, EPollThread* home);
    // On the connection's thread, as an endpoint closes: it no longer holds a place.
    void endpointClosed(WebInterfaceClient* client);
    // Once this thread has ended, on the thread the moved connections live on (the main
    // thread, after its own queued calls have run): destroys them.
    void destroyMovedClients();

  protected:
    // Destroys the connections still on this thread and the listener.
    void onStop() override;
    // Checks one plain connection per pass for idleness.
    void onIteration() override;

  private:
    struct ListedClient {
        WebInterfaceClient* client;
        uint64_t serial;  // tells it apart from a later connection at the same address
        int endpoint = 0;
        int64_t openedUs = 0;
        EPollThread* home = nullptr;  // the thread an endpoint moved to
        bool leaving = false;         // an endpoint closed or asked to close: it holds no place
    };
    struct YieldRequest {
        WebInterfaceThread* thread;
        uint64_t serial;
    };

    using SettingsChange = std::function<void(WebInterfaceSettings&)>;
    void changeSettings(SettingsChange change, bool rebuild);
    static void applyChange(void* record);
    // On this thread: replaces the listener by one on the stored address.
    void rebuildListener();
    void closeListener();
    // The first listed connection that lives on this thread, or null.
    WebInterfaceClient* firstLocalClient() const;
    // Under the list's lock: open endpoints that still hold their place.
    size_t heldEndpoints() const;
    // Under the list's lock: the endpoint that makes room for `opened`, or null.
    ListedClient* endpointToYield(const WebInterfaceClient* opened);
    // On the yielding endpoint's thread.
    static void closeYielding(void* request);

    EPollThread* mainThread_;
    std::atomic<BondingTunnel*> tunnel_{nullptr};
    WebInterfaceSettings settings_;
    // Deleted by deferred deletion: it may be the handler whose event is being dispatched.
    WebInterfaceListener* listener_ = nullptr;
    mutable std::mutex clientsMutex_;
    std::vector<ListedClient> clients_;
    uint64_t nextSerial_ = 0;
    uint32_t idleCursor_ = 0;
    // The tunnel thread's copies of what it handed on last.
    std::string publishedName_;
    std::string publishedMonitorKey_;
    WebLogRing logRing_;
};
