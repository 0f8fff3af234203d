// Named bundles of tunnel and channel settings from "presets.json" beside the executable, loaded
// once by the "tunnel" handler and applied when a request creates a tunnel or sets up a channel.
// Applying one sets the local settings and replaces the remote settings sent to the server.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <unordered_map>

#include "settings/configurationvalues.h"

class BondingChannel;
class BondingTunnel;

struct TunnelPreset {
    std::string name;
    // Channel presets: the kind of interface, for the channel's display name.
    std::string interface;
    std::string description;
    nlohmann::json values;        // null: the preset cannot be applied
    nlohmann::json remoteValues;  // "values" when the file gives none
};

class TunnelPresets {
  public:
    using Table = std::unordered_map<std::string, TunnelPreset>;

    static constexpr const char* kFileName = "presets.json";
    static constexpr const char* kDefaultChannelPreset = "mobileAggressive";

    // Fills both tables from the file; a missing file leaves them empty, a broken one (or a
    // "reference" that names no preset or leads round in a circle) empties both. Logged only.
    void load(const std::string& path);

    bool applyTunnelPreset(const std::string& key, BondingTunnel& tunnel) const;
    // `priority` is used when the preset does not set the channel's own.
    bool applyChannelPreset(BondingChannel& channel, const std::string& key,
                            int32_t priority) const;
    // One interface description of a tunnel or interface request: name, preset (the default
    // one when none is named), bandwidths, "enabled" and further values at `level`. JSON type
    // errors of `config` reach the caller.
    void configureChannel(BondingChannel& channel, const nlohmann::json& config,
                          AccessLevel level) const;

    const Table& channelPresets() const { return channelPresets_; }
    const Table& tunnelPresets() const { return tunnelPresets_; }

  private:
    static void loadSection(const nlohmann::json& root, const char* section, bool channel,
                            Table& table);

    Table channelPresets_;
    Table tunnelPresets_;
};
