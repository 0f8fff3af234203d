// The tunnel's "interfaces" setting: the settings of every channel, in channel order. An element
// beyond the channels builds a new channel.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>

#include "settings/configurationobjectlist.h"

class BondingTunnel;

class ConfigurationChannelList : public ConfigurationObjectList {
  public:
    explicit ConfigurationChannelList(BondingTunnel& tunnel) : tunnel_(tunnel) {}

    // A channel with the next index from `values`; kept only when they could be applied.
    bool createItem(const nlohmann::json& values, AccessLevel level) override;
    // The channel's "name", else its display name with the tunnel prefix; "INVALID" for none.
    std::string itemName(size_t index) const override;

  private:
    BondingTunnel& tunnel_;
};
