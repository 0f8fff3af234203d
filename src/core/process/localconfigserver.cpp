#include "process/localconfigserver.h"

#include <algorithm>
#include <string>

#include "base/utilities.h"
#include "process/localconfigclient.h"

LocalConfigServer::LocalConfigServer(EPollThread* thread, const ConfigHandlerRegistry* handlers,
                                     uint16_t port)
    : EpollSocketListener(thread), handlers_(handlers) {
    listen(kHost, std::to_string(port));
}

LocalConfigServer::~LocalConfigServer() {
    while (!clients_.empty())
        delete clients_.back();  // removes itself from the list
}

void LocalConfigServer::onAccept(int descriptor, const sockaddr*, socklen_t, bool) {
    clients_.push_back(new LocalConfigClient(thread(), handlers_, this, descriptor));
}

void LocalConfigServer::removeClient(LocalConfigClient* client) {
    const auto it = std::find(clients_.begin(), clients_.end(), client);
    if (it != clients_.end())
        clients_.erase(it);
}

void LocalConfigServer::closeIdleClients() {
    const uint32_t now = monotonic_ms();
    // Each connection present now is looked at once. The deletion is carried out after this
    // pass's hook returns; deleting instead of closing keeps the socket's close from touching the
    // connection after its onClosed has deleted it.
    const std::vector<LocalConfigClient*> present = clients_;
    for (LocalConfigClient* client : present)
        if (static_cast<uint32_t>(now - client->lastActivity()) > kIdleLimitMs)
            client->deleteLater();
}
