/*
 * Builds channels from configuration values and names existing ones, working directly on the
 * tunnel's own channel vector.
 */
#include "tunnel/configurationchannellist.h"

#include <memory>

#include "base/log.h"
#include "channel/bondingchannel.h"
#include "tunnel/bondingtunnel.h"

bool ConfigurationChannelList::createItem(const nlohmann::json& values, AccessLevel level) {
    if (tunnel_.channels.size() >= BondingTunnel::kMaxChannels) {
        LOG(logging::kError, "Cannot add a channel: the tunnel has {} already",
            BondingTunnel::kMaxChannels);
        return false;
    }
    auto channel = std::make_unique<BondingChannel>(&tunnel_, uint32_t(tunnel_.channels.size()));
    // Values are applied before the channel is appended, so a refusal destroys it here and leaves
    // the vector, and with it the next index, as it was.
    if (!channel->settings.setValues(values, level))
        return false;
    tunnel_.appendChannel(std::move(channel));
    return true;
}

std::string ConfigurationChannelList::itemName(size_t index) const {
    if (index >= tunnel_.channels.size() || !tunnel_.channels[index])
        return "INVALID";
    const BondingChannel& channel = *tunnel_.channels[index];
    return channel.name.empty() ? channel.displayName(true) : channel.name;
}
