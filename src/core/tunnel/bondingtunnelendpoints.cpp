// The bonding-server endpoints the tunnel rotates through when the current one cannot be
// reached, and the user configuration document that restores the tunnel after a restart.
#include "base/log.h"
#include "base/utilities.h"
#include "tunnel/bondingtunnel.h"

namespace {

constexpr uint32_t kMsPerSecond = 1000;

}  // namespace

// Runs while the tunnel is down and no channel is connected. The switch waits until every
// channel has come to rest, so none connects to the old server meanwhile.
void BondingTunnel::checkEndpoint() {
    const uint32_t cycleMs = (backupCycleDuration == 0 ? 1 : backupCycleDuration) * kMsPerSecond;
    if (monotonic_ms() - startTime <= cycleMs || serverEndpoints.size() < 2 || channels.empty())
        return;
    uint64_t attempts = 0;
    bool resting = true;
    for (const auto& channel : channels) {
        attempts += channel->reconnectBackoff;
        resting = resting && channel->state == kChannelDisconnected;
    }
    if (attempts == 0)
        return;
    if (!resting) {
        endpointSwitchPending = true;
        return;
    }
    useAlternativeEndpoint();
    endpointSwitchPending = false;
}

void BondingTunnel::useAlternativeEndpoint() {
    if (serverEndpoints.empty())
        return;
    if (hasConnectedChannel()) {
        LOG(logging::kError, "Internal error: cannot change server while connected");
        return;
    }
    currentEndpoint = uint32_t((uint64_t(currentEndpoint) + 1) % serverEndpoints.size());
    serverHost = serverEndpoints[currentEndpoint].host;
    serverPort = serverEndpoints[currentEndpoint].port;
    LOG(logging::kInfo, "Using alternative endpoint server at {}:{}", serverHost, serverPort);
    startTime = monotonic_ms();
    resetSession();
    remoteSession.clear();
    localSession = random_string(kSessionTextLength);
}

// An address from a lookup is checked against the name it was looked up for.
std::string BondingTunnel::certificateName(const std::string& host) const {
    for (const ServerEndpoint& endpoint : serverEndpoints)
        if (endpoint.host == host && !endpoint.name.empty())
            return endpoint.name;
    return host;
}

nlohmann::json BondingTunnel::buildUserConfiguration() {
    nlohmann::json remoteChannels = nlohmann::json::array();
    for (const auto& channel : channels)
        remoteChannels.push_back(channel->remoteSettings);
    return {{"config", settings.toJson(kAccessLocal, false)},
            {"remote", remoteSettings},
            {"remoteChannels", std::move(remoteChannels)}};
}
