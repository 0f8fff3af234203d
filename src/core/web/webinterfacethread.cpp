/*
 * Runs an event loop that owns the web settings, the listening socket and a mutex-guarded list of
 * connections. Changes to the settings are posted to the loop as callbacks, so reading them there
 * takes no lock. Limits are kept by choosing a listed connection under the lock and closing it
 * after the lock is released. A connection that moves to another thread stays listed, and a
 * request to close it is posted to that thread with a serial number instead of a pointer.
 */
#include "web/webinterfacethread.h"

#include <algorithm>
#include <memory>

#include "base/log.h"
#include "base/utilities.h"
#include "web/webinterfaceclient.h"
#include "web/webinterfacelistener.h"

namespace {

constexpr const char* kThreadName = "webserver";
constexpr const char* kWebRootName = "www";
constexpr int kLogRingVerbosity = logging::kInfo;

// Carries one change through the single pointer argument that post() passes on; it lives on the
// heap until applied.
struct PostedChange {
    WebInterfaceThread* thread;
    std::function<void(WebInterfaceSettings&)> change;
    bool rebuild;
};

}  // namespace

WebInterfaceThread::WebInterfaceThread(EPollThread* mainThread)
    : EPollThread(kThreadName, kWaitTimeoutMs, true), mainThread_(mainThread) {
    // Written directly, not posted: start() comes last, so the loop is not reading the settings
    // yet.
    settings_.webRoot = executable_directory() + kWebRootName;
    logging::add_callback(kLogOutputName, kLogRingVerbosity,
                          [this](const logging::Message& message) { logRing_.add(message); });
    start();
}

WebInterfaceThread::~WebInterfaceThread() {
    // The hooks below must not run while this part goes away.
    stop();
    join();
    // Finds an empty list if the moved connections were destroyed earlier, and then does nothing.
    destroyMovedClients();
    closeListener();
    // The callback captured `this` and writes to logRing_, so it has to go before the members do.
    logging::remove_callback(kLogOutputName);
}

// Settings.

void WebInterfaceThread::changeSettings(SettingsChange change, bool rebuild) {
    auto record = std::make_unique<PostedChange>(PostedChange{this, std::move(change), rebuild});
    // Once post() succeeds, applyChange owns the record and may already have freed it; release()
    // only forgets the pointer. If post() fails, the record is still owned here.
    if (post(applyChange, record.get())) {
        record.release();
        return;
    }
    // The loop has ended: nothing reads the settings any more and nothing listens again.
    record->change(settings_);
}

// Takes ownership first, so the record is freed even if the change throws. The rebuild follows the
// change because it reads the new host and port.
void WebInterfaceThread::applyChange(void* argument) {
    std::unique_ptr<PostedChange> record(static_cast<PostedChange*>(argument));
    record->change(record->thread->settings_);
    if (record->rebuild)
        record->thread->rebuildListener();
}

// Host and port travel in one change, so the rebuild cannot see a new host with an old port. The
// lambda holds copies because it runs after this call may have returned.
void WebInterfaceThread::setListenAddress(const std::string& host, const std::string& port) {
    changeSettings(
        [host, port](WebInterfaceSettings& s) {
            s.host = host;
            s.port = port;
        },
        true);
}

void WebInterfaceThread::setAllowConfig(bool allow) {
    changeSettings([allow](WebInterfaceSettings& s) { s.allowConfig = allow; }, false);
}

void WebInterfaceThread::setAllowMonitor(bool allow) {
    changeSettings([allow](WebInterfaceSettings& s) { s.allowMonitor = allow; }, false);
}

void WebInterfaceThread::setConfigApiKey(const std::string& key) {
    changeSettings([key](WebInterfaceSettings& s) { s.configApiKey = key; }, false);
}

void WebInterfaceThread::setWebRoot(const std::string& path) {
    changeSettings([path](WebInterfaceSettings& s) { s.webRoot = path; }, false);
}

void WebInterfaceThread::publishTunnelKeys(const std::string& name,
                                           const std::string& monitorApiKey) {
    // Compared with this thread's own copies, since settings_ belongs to the loop. Unchanged
    // values post nothing.
    if (name == publishedName_ && monitorApiKey == publishedMonitorKey_)
        return;
    publishedName_ = name;
    publishedMonitorKey_ = monitorApiKey;
    changeSettings(
        [name, monitorApiKey](WebInterfaceSettings& s) {
            s.tunnelName = name;
            s.monitorApiKey = monitorApiKey;
        },
        false);
}

// Listener.

void WebInterfaceThread::closeListener() {
    if (listener_ == nullptr)
        return;
    listener_->closeListening();
    listener_->deleteLater();
    // Makes a second call harmless, such as the destructor's after onStop().
    listener_ = nullptr;
}

void WebInterfaceThread::rebuildListener() {
    // The old socket closes first, so that the same port can be bound again at once.
    closeListener();
    listener_ = new WebInterfaceListener(this);
    listener_->listen(settings_.host, settings_.port);
}

// Connections.

void WebInterfaceThread::addClient(WebInterfaceClient* client) {
    std::lock_guard lock(clientsMutex_);
    clients_.push_back(ListedClient{client, nextSerial_++});
}

void WebInterfaceThread::removeClient(WebInterfaceClient* client) {
    std::lock_guard lock(clientsMutex_);
    const auto it = std::find_if(clients_.begin(), clients_.end(),
                                 [client](const ListedClient& e) { return e.client == client; });
    // Erasing shifts later entries down; onIteration() copes by reducing its cursor to the current
    // size.
    if (it != clients_.end())
        clients_.erase(it);
}

size_t WebInterfaceThread::clientCount() const {
    std::lock_guard lock(clientsMutex_);
    return clients_.size();
}

// Only plain connections are read here: an endpoint's connection moves to another thread, which
// alone touches it from then on. Closed ones still listed hold no place.
void WebInterfaceThread::admitClient() {
    WebInterfaceClient* oldest = nullptr;
    {
        std::lock_guard lock(clientsMutex_);
        size_t plain = 0;
        for (const ListedClient& entry : clients_) {
            WebInterfaceClient* client = entry.client;
            if (entry.endpoint != 0 || client->descriptor() == -1)
                continue;
            ++plain;
            if (oldest == nullptr || client->lastActivity() < oldest->lastActivity())
                oldest = client;
        }
        // With 20 plain connections and 12 held endpoints the sum is 32, so one must go; with 3
        // and 29 the newcomer is let in as a spare. Past this test at least kSpareClients plain
        // ones exist, so `oldest` is not null.
        if (plain + heldEndpoints() < kMaxClients || plain < kSpareClients)
            return;
    }
    LOG(1, "Web interface full ({} connections): closing the one silent longest", kMaxClients);
    oldest->close();
}

size_t WebInterfaceThread::heldEndpoints() const {
    return std::count_if(clients_.begin(), clients_.end(),
                         [](const ListedClient& e) { return e.endpoint != 0 && !e.leaving; });
}

bool WebInterfaceThread::hasWebSocketPlace() const {
    std::lock_guard lock(clientsMutex_);
    return heldEndpoints() < kMaxWebSockets;
}

// The monitor open longest; only when every place is a configuration connection, the one of
// those open longest (each holds the same key).
WebInterfaceThread::ListedClient* WebInterfaceThread::endpointToYield(
    const WebInterfaceClient* opened) {
    ListedClient* chosen = nullptr;
    for (ListedClient& entry : clients_) {
        // The newcomer is already marked as open when this runs, so it must be skipped or it could
        // be chosen itself.
        if (entry.endpoint == 0 || entry.leaving || entry.client == opened)
            continue;
        const bool monitor = entry.endpoint == WebInterfaceClient::kMonitorEndpoint;
        const bool chosenMonitor =
            chosen != nullptr && chosen->endpoint == WebInterfaceClient::kMonitorEndpoint;
        // For a configuration connection opened at 10 and monitors opened at 50 and 30, the choice
        // goes from the first to the monitor of 50, then to the one of 30.
        if (chosen == nullptr || (monitor && !chosenMonitor) ||
            (monitor == chosenMonitor && entry.openedUs < chosen->openedUs))
            chosen = &entry;
    }
    // Points into clients_, so it is valid only while the lock is held.
    return chosen;
}

void WebInterfaceThread::endpointOpened(WebInterfaceClient* client, int endpoint,
                                        EPollThread* home) {
    uint64_t yieldingSerial = 0;
    EPollThread* yieldingHome = nullptr;
    {
        std::lock_guard lock(clientsMutex_);
        for (ListedClient& entry : clients_)
            if (entry.client == client) {
                entry.endpoint = endpoint;
                entry.openedUs = monotonic_us();
                entry.home = home;
            }
        // The newcomer is counted already: 32 held endpoints are within the limit, 33 make one
        // yield.
        if (endpoint != WebInterfaceClient::kConfigEndpoint || heldEndpoints() <= kMaxWebSockets)
            return;
        ListedClient* yielding = endpointToYield(client);
        if (yielding == nullptr)
            return;
        // Set before the close has happened, so the place counts as free at once and the next
        // configuration connection picks a different entry.
        yielding->leaving = true;
        // Copied out for use after the lock. The client could be destroyed, and its address
        // reused, before the posted call runs; the serial would then match nothing.
        yieldingSerial = yielding->serial;
        yieldingHome = yielding->home;
    }
    LOG(1,
        "Web interface: {} WebSockets open, closing the one open longest for a configuration "
        "connection",
        kMaxWebSockets);
    // Its move went to that thread before this call, so the call finds it there.
    auto request = std::make_unique<YieldRequest>(YieldRequest{this, yieldingSerial});
    if (yieldingHome->post(closeYielding, request.get()))
        request.release();
}

void WebInterfaceThread::closeYielding(void* argument) {
    std::unique_ptr<YieldRequest> request(static_cast<YieldRequest*>(argument));
    WebInterfaceThread* thread = request->thread;
    WebInterfaceClient* client = nullptr;
    {
        // Released before close(), which can lead to endpointClosed() and its lock on the same
        // mutex.
        std::lock_guard lock(thread->clientsMutex_);
        for (const ListedClient& entry : thread->clients_)
            if (entry.serial == request->serial)
                client = entry.client;
    }
    // Only this thread destroys it, so it is still there.
    if (client != nullptr && client->descriptor() != -1)
        client->close();
}

// The entry stays listed until the connection's destructor removes it; only its place is given up.
void WebInterfaceThread::endpointClosed(WebInterfaceClient* client) {
    std::lock_guard lock(clientsMutex_);
    for (ListedClient& entry : clients_)
        if (entry.client == client)
            entry.leaving = true;
}

void WebInterfaceThread::onIteration() {
    WebInterfaceClient* idle = nullptr;
    {
        std::lock_guard lock(clientsMutex_);
        if (clients_.empty())
            return;
        // Advances one entry per pass and wraps: with three listed, cursor 2 becomes 0. An entry
        // that does not qualify uses up the pass.
        idleCursor_ = (idleCursor_ + 1) % clients_.size();
        WebInterfaceClient* client = clients_[idleCursor_].client;
        // The thread is tested first, because a moved connection's other state belongs to its new
        // thread. WebSockets may stay silent.
        if (client->thread() != this || client->descriptor() == -1 ||
            client->inputState() == HTTPServerClient::kReadingWebSocket)
            return;
        if (monotonic_us() - client->lastActivity() > kIdleLimitUs)
            idle = client;
    }
    if (idle != nullptr)
        idle->close();
}

WebInterfaceClient* WebInterfaceThread::firstLocalClient() const {
    std::lock_guard lock(clientsMutex_);
    for (const ListedClient& entry : clients_)
        if (entry.client->thread() == this)
            return entry.client;
    return nullptr;
}

void WebInterfaceThread::onStop() {
    // Each leaves the list as it is destroyed; the list's lock is not held meanwhile.
    while (WebInterfaceClient* client = firstLocalClient())
        delete client;
    closeListener();
    EPollThread::onStop();
}

void WebInterfaceThread::destroyMovedClients() {
    // Each destructor takes its entry off the list, so the front changes and the loop ends. The
    // lock is dropped before the delete because removeClient() takes it.
    for (;;) {
        WebInterfaceClient* client = nullptr;
        {
            std::lock_guard lock(clientsMutex_);
            if (clients_.empty())
                return;
            client = clients_.front().client;
        }
        delete client;
    }
}
