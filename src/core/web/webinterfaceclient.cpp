#include "web/webinterfaceclient.h"

#include <openssl/crypto.h>

#include <string_view>

#include "base/log.h"
#include "settings/jsonutilities.h"
#include "tunnel/bondingtunnel.h"
#include "web/webinterfacethread.h"

using nlohmann::json;

namespace {

constexpr std::string_view kTunnelPrefix = "/tunnel/";

// The key is the whole query text as received. An empty one admits nobody, whatever the key
// is set to; the bytes are compared in constant time.
bool key_matches(const std::string& given, const std::string& key) {
    return !given.empty() && given.size() == key.size() &&
           CRYPTO_memcmp(given.data(), key.data(), key.size()) == 0;
}

struct Route {
    std::string name;  // the tunnel named, when `named`; else the served one is meant
    std::string endpoint;
    bool named = false;
};

// "/tunnel/NAME/ENDPOINT[/...]" or "/tunnel/ENDPOINT[/...]" without the prefix.
Route split_route(std::string_view rest) {
    Route route;
    const size_t slash = rest.size() > 1 ? rest.find('/', 1) : std::string_view::npos;
    if (slash != std::string_view::npos && slash + 1 < rest.size()) {
        route.named = true;
        route.name = rest.substr(0, slash);
        std::string_view endpoint = rest.substr(slash + 1);
        const size_t cut = endpoint.size() > 1 ? endpoint.find('/', 1) : std::string_view::npos;
        route.endpoint = endpoint.substr(0, cut);
        return route;
    }
    route.endpoint = rest.substr(0, slash);
    return route;
}

}  // namespace

WebInterfaceClient::WebInterfaceClient(WebInterfaceThread* webThread, int descriptor)
    : HTTPServerClient(webThread, descriptor, webThread->settings().webRoot),
      webThread_(webThread) {
    webThread_->addClient(this);
}

WebInterfaceClient::~WebInterfaceClient() {
    leaveMonitor();
    webThread_->removeClient(this);
}

void WebInterfaceClient::leaveMonitor() {
    if (monitor_ != nullptr)
        monitor_->removeClient(this);
    monitor_ = nullptr;
}

void WebInterfaceClient::onClosed() {
    leaveMonitor();
    if (endpoint_ != kNoEndpoint)
        webThread_->endpointClosed(this);
    endpoint_ = kNoEndpoint;
    HTTPServerClient::onClosed();
}

// Request routing, on the web interface thread.

bool WebInterfaceClient::handleRequest() {
    endpoint_ = kNoEndpoint;
    const std::string& path = request().path;
    if (path.compare(0, kTunnelPrefix.size(), kTunnelPrefix) != 0)
        return false;
    const WebInterfaceSettings& settings = webThread_->settings();
    const Route route = split_route(std::string_view(path).substr(kTunnelPrefix.size()));
    BondingTunnel* tunnel = webThread_->tunnel();
    if (tunnel == nullptr) {
        sendErrorPage(500);
        return true;
    }
    if (route.named && route.name != settings.tunnelName) {
        sendErrorPage(404);
        return true;
    }
    if (route.endpoint != "config" && route.endpoint != "monitor")
        return false;
    tunnel_ = tunnel;
    if (route.endpoint == "config")
        openConfig(request().query);
    else
        openMonitor(request().query);
    return true;
}

void WebInterfaceClient::openConfig(const std::string& key) {
    const WebInterfaceSettings& settings = webThread_->settings();
    if (!isWebSocketUpgrade())
        return sendErrorPage(405);
    if (!settings.allowConfig || !key_matches(key, settings.configApiKey))
        return sendErrorPage(403);
    if (upgradeToWebSocket(true))
        openEndpoint(kConfigEndpoint, webThread_->mainThread());
}

void WebInterfaceClient::openMonitor(const std::string& key) {
    const WebInterfaceSettings& settings = webThread_->settings();
    // Both keys are compared, so the time taken does not tell which one matched.
    const bool monitorKey = key_matches(key, settings.monitorApiKey);
    const bool configKey = key_matches(key, settings.configApiKey);
    if (!settings.allowMonitor || !(monitorKey || configKey))
        return sendErrorPage(403);
    if (!isWebSocketUpgrade())
        return sendErrorPage(405);
    // Only a configuration connection makes room; a monitor waits for a free place.
    if (!webThread_->hasWebSocketPlace())
        return sendErrorPage(503);
    if (upgradeToWebSocket(true))
        openEndpoint(kMonitorEndpoint, tunnel_->eventThread());
}

void WebInterfaceClient::openEndpoint(int endpoint, EPollThread* target) {
    endpoint_ = endpoint;
    moveTo_ = target;
    webThread_->endpointOpened(this, endpoint, target);
    // Frames that came with the request are read on the new thread.
    holdInput();
}

void WebInterfaceClient::onEvent(const epoll_event& event) {
    HTTPServerClient::onEvent(event);
    if (moveTo_ == nullptr || descriptor() == -1)
        return;
    EPollThread* const target = moveTo_;
    moveTo_ = nullptr;
    // The last touch on this thread: the new one may run the connection at once.
    moveToThread(target);
}

// On the new thread.

void WebInterfaceClient::attachHandles() {
    HTTPServerClient::attachHandles();
    onWritable();
    if (descriptor() == -1)
        return;
    if (endpoint_ == kMonitorEndpoint && monitor_ == nullptr && tunnel_->monitor) {
        monitor_ = tunnel_->monitor.get();
        monitor_->addClient(this);
    }
    if (descriptor() != -1)
        resumeInput();
}

bool WebInterfaceClient::canTakeMonitorText(size_t bytes) const {
    return !writePending() && bufferedBytes() + 2 * bytes <= size_t(kBufferBytes);
}

void WebInterfaceClient::sendMonitorText(const std::string& text) {
    sendWebSocketText(text, true);
}

void WebInterfaceClient::onWebSocketMessage(const std::string& message) {
    if (endpoint_ == kMonitorEndpoint) {
        if (monitor_ == nullptr || !monitor_->onClientMessage(this, message))
            close();
        return;
    }
    if (endpoint_ == kConfigEndpoint)
        onConfigMessage(message);
}

// Configuration messages act on the tunnel directly: this is the tunnel's thread.
void WebInterfaceClient::onConfigMessage(const std::string& message) {
    json document = parse_json_bounded(message);  // a broken text is logged by the caller
    if (document.is_null())
        document = json::object();
    const json action = document.value("action", json());  // throws for a non-object
    if (action == "reset") {
        tunnel_->errors.requestRestart();
    } else if (action == "get") {
        sendWebSocketText(compact_json({{"action", "get"},
                                        {"result", "ok"},
                                        {"values", tunnel_->settings.toJson(kAccessWeb, true)}}),
                          true);
    } else if (action == "set") {
        const bool applied =
            tunnel_->settings.setValues(document.value("values", json()), kAccessWeb);
        json reply = {{"action", "set"}, {"result", applied ? "ok" : "error"}};
        if (applied)
            reply["values"] = tunnel_->settings.toJson(kAccessWeb, true);
        sendWebSocketText(compact_json(reply), true);
    } else if (action != "get-presets") {
        close();
    }
}
