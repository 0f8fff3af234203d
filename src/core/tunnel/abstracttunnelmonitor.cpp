#include "tunnel/abstracttunnelmonitor.h"

#include <algorithm>

#include "base/log.h"

// The tunnel goes at shutdown, when nothing attaches any more: no lock is needed.
AbstractTunnelMonitor::~AbstractTunnelMonitor() {
    for (TunnelMonitorClient* client : clients_)
        client->onMonitorGone();
}

bool AbstractTunnelMonitor::onClientMessage(TunnelMonitorClient*, const std::string&) {
    return false;
}

void AbstractTunnelMonitor::broadcast() {
    std::lock_guard lock(mutex_);
    if (clients_.empty())
        return;
    const std::string text = sample();
    for (size_t index = 0; index < clients_.size();) {
        const size_t listed = clients_.size();
        if (clients_[index]->canTakeMonitorText(text.size()))
            clients_[index]->sendMonitorText(text);
        // A client that closed during its send has left: the next one took its place.
        if (clients_.size() == listed)
            ++index;
    }
}

void AbstractTunnelMonitor::addClient(TunnelMonitorClient* client) {
    std::lock_guard lock(mutex_);
    if (std::find(clients_.begin(), clients_.end(), client) != clients_.end()) {
        LOG(logging::kError, "Client is already in collection");
        return;
    }
    updateChannelNames();
    // Listed first, so that a client whose schema send fails leaves the list as it closes.
    clients_.push_back(client);
    if (!schema.is_null())
        client->sendMonitorText(schema.dump());
}

bool AbstractTunnelMonitor::removeClient(TunnelMonitorClient* client) {
    std::lock_guard lock(mutex_);
    const auto it = std::find(clients_.begin(), clients_.end(), client);
    if (it == clients_.end())
        return false;
    clients_.erase(it);
    return true;
}

size_t AbstractTunnelMonitor::clientCount() {
    std::lock_guard lock(mutex_);
    return clients_.size();
}
