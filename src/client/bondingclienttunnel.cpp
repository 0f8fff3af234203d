/*
 * Empties, restores and redirects the client's tunnel, whose state lives in the base class. The
 * saved file is laid over channels that must already exist, because its remote settings are
 * matched to them by position. Later a shutdown notice or a quick-connect change moves the tunnel
 * to another server or replaces the server list. The two flow factories tie new proxy flows to
 * this tunnel and its packet cache.
 */
#include "bondingclienttunnel.h"

#include <algorithm>
#include <exception>

#include "base/log.h"
#include "base/utilities.h"
#include "settings/jsonutilities.h"
#include "tunnel/bondingproxyclientflow.h"
#include "tunnel/bondingproxyserverflow.h"

namespace {

using nlohmann::json;

// The static null lets a reference be returned for a missing key too; the document must outlive
// the result. The contains() test is needed because operator[] on a const document must not be
// given an absent key.
const json& member_or_null(const json& document, const char* key) {
    static const json none;
    return document.contains(key) ? document[key] : none;
}

}  // namespace

// Every list that points at a channel is emptied before the channels go.
void BondingClientTunnel::clear() {
    connectedChannels.clear();
    ipQoSGroup.setChannels({});
    proxyQoSGroup.setChannels({});
    interfaces.clear();
    channels.clear();
    serverEndpoints.clear();
    currentEndpoint = 0;
    password.clear();
    name.clear();
    serverHost.clear();
    serverPort.clear();
}

bool BondingClientTunnel::readUserConfiguration() {
    if (userConfigurationPath.empty())
        return true;
    json document;
    try {
        document = parse_json_bounded(read_file(userConfigurationPath));
    } catch (const std::exception&) {
        return false;
    }
    if (!document.is_object())
        return false;
    remoteSettings = member_or_null(document, "remote");
    const json& remoteChannels = member_or_null(document, "remoteChannels");
    if (remoteChannels.is_array()) {
        // Matched by position up to the shorter list: three saved elements and two channels fill
        // both channels and leave the third element unused.
        const size_t count = std::min(remoteChannels.size(), channels.size());
        for (size_t i = 0; i < count; ++i)
            channels[i]->remoteSettings = remoteChannels[i];
    } else if (!remoteChannels.is_null() && !channels.empty()) {
        // A "remoteChannels" of another type fails only when there are channels to fill; "remote"
        // has been stored by then and "config" is not applied.
        return false;
    }
    const bool applied = settings.setValues(member_or_null(document, "config"), kAccessLocal);
    // What was just loaded is no change to be saved again.
    settings.changed = false;
    return applied;
}

void BondingClientTunnel::onRemoteShutdown() {
    LOG(logging::kInfo, "{} Remote sent shutdown notification", name);
    bool changed = false;
    for (const auto& channel : channels) {
        if (channel->state == kChannelDisconnected)
            continue;
        channel->setState(kChannelDisconnected);
        changed = true;
    }
    // A repeated or stale notice must not walk the server list.
    if (changed && !serverEndpoints.empty())
        useAlternativeEndpoint();
}

// The password is always stored; a new name or server replaces the server list, and channels
// already connected reconnect with the new data on the next tick.
void BondingClientTunnel::applyQuickConnect(const QuickConnectSettings& settings) {
    // In this method "settings" is the parameter, which hides the tunnel's own settings member.
    const bool changed = name != settings.tunnel || serverHost != settings.server;
    password = settings.password;
    if (!changed)
        return;
    name = settings.tunnel;
    LOG(logging::kInfo, "Updating tunnel settings...");
    serverEndpoints = {{settings.server, settings.port}};
    currentEndpoint = 0;
    serverHost = settings.server;
    serverPort = settings.port;
    enabled = true;
    // Without a connected channel there is no running session to replace, so no restart is
    // requested.
    if (hasConnectedChannel())
        errors.requestRestart();
}

std::unique_ptr<BondingProxyClientFlow> BondingClientTunnel::createProxyClientFlow(
    uint16_t index, BondingQoSGroup& group, uint32_t queueLength) {
    return std::make_unique<BondingProxyClientFlow>(index, group, *this, *packetCache(),
                                                    queueLength);
}

std::unique_ptr<BondingProxyServerFlow> BondingClientTunnel::createProxyServerFlow(
    uint16_t index, BondingQoSGroup& group, uint32_t queueLength) {
    return std::make_unique<BondingProxyServerFlow>(index, group, *this, *packetCache(),
                                                    queueLength);
}
