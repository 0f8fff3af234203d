/*
 * Loads named presets for channels and tunnels from a JSON file and applies them to live objects.
 * load fills two tables through loadSection, which follows references first, so the tables hold
 * only finished presets and applying one is a plain lookup. Applying sets the local settings first
 * and, once they are accepted, the values kept for the remote side. configureChannel builds on
 * this: name, then preset, then the request's own limits, enabled flag and values.
 */
#include "tunnelpresets.h"

#include <limits>
#include <set>
#include <stdexcept>
#include <tuple>
#include <utility>

#include "base/log.h"
#include "base/utilities.h"
#include "channel/bondingchannel.h"
#include "settings/jsonutilities.h"
#include "tunnel/bondingtunnel.h"

namespace {

using nlohmann::json;

constexpr const char* kChannelSection = "channel";
constexpr const char* kTunnelSection = "tunnel";
constexpr const char* kInvalidArgument = "invalid_arg";

// An optional text member; one of another type is a format error.
std::string text_member(const json& preset, const char* key, const std::string& fallback) {
    return preset.contains(key) ? preset[key].get<std::string>() : fallback;
}

// Follows "reference" members to the preset they end at. A key seen twice on the way would be
// followed for ever, so it fails the load like a reference to a missing key.
json resolve_references(const json& section, const std::string& key) {
    json current = section[key];
    std::set<std::string> seen{key};
    // An object with a "reference" counts only as a pointer: its other members are dropped, not
    // merged into the target.
    while (current.is_object() && current.contains("reference")) {
        // Copied out as a string, since current is overwritten below while the name is still
        // needed.
        const std::string target = current["reference"].get<std::string>();
        if (!section.contains(target))
            throw std::runtime_error("preset \"" + key + "\" refers to \"" + target +
                                     "\", which does not exist");
        // With a referring to b and b back to a, seen starts as {a}, takes b, and the second a
        // fails the insert.
        if (!seen.insert(target).second)
            throw std::runtime_error("preset \"" + key + "\" refers in a circle through \"" +
                                     target + "\"");
        current = section[target];
    }
    return current;
}

TunnelPreset make_preset(const json& object, const std::string& key, bool channel) {
    if (!object.is_object())
        throw std::runtime_error("preset \"" + key + "\" is not an object");
    TunnelPreset preset;
    preset.name = object.at("name").get<std::string>();
    // Only channel presets carry an interface label; without one the preset's name serves, and
    // applyChannelPreset builds channel names from it.
    if (channel)
        preset.interface = text_member(object, "interface", preset.name);
    preset.description = text_member(object, "description", "");
    // Missing values become null, which both apply methods take as nothing to apply and answer
    // with false.
    preset.values = object.contains("values") ? object["values"] : json();
    // Without values of its own the remote side gets the same ones as the local side.
    preset.remoteValues = object.contains("remoteValues") ? object["remoteValues"] : preset.values;
    return preset;
}

uint32_t bandwidth_member(const json& limits, const char* key) {
    const json& value = limits.at(key);
    // Checked as 64-bit before narrowing: 4294967295 passes and 4294967296 is refused instead of
    // wrapping to 0. An unsigned number too large for int64_t turns negative in the conversion and
    // is refused by the first comparison.
    if (!value.is_number_integer() || value.get<int64_t>() < 0 ||
        value.get<int64_t>() > int64_t{std::numeric_limits<uint32_t>::max()})
        throw json::type_error::create(302,
                                       std::string("bandwidth \"") + key +
                                           "\" must be an unsigned 32-bit number, not " +
                                           value.dump(),
                                       &value);
    return value.get<uint32_t>();
}

// A "min" and "max" pair; a block with only one of them is refused before either is taken, with
// a reply that names the missing member. A block that is not an object is the JSON library's
// type error.
std::pair<uint32_t, uint32_t> bandwidth_limits(const json& config, const char* block) {
    const json& limits = config.at(block);
    for (const char* key : {"min", "max"})
        if (limits.is_object() && !limits.contains(key))
            throw RequestError(kInvalidArgument, std::string("'") + block +
                                                     "' needs both 'min' and 'max'; '" + key +
                                                     "' is missing.");
    return {bandwidth_member(limits, "min"), bandwidth_member(limits, "max")};
}

int32_t priority_member(const json& config) {
    return json_has_member(config, "priority", kJsonAny) ? config["priority"].get<int32_t>() : 0;
}

}  // namespace

void TunnelPresets::load(const std::string& path) {
    // Emptied before the file is looked for, so a load that finds no file leaves no presets from
    // an earlier one.
    channelPresets_.clear();
    tunnelPresets_.clear();
    if (!file_exists(path)) {
        LOG(logging::kInfo, "Could not find preset file {}", path);
        return;
    }
    try {
        const json root = parse_json_bounded(read_file(path));
        if (!root.is_object())
            throw std::runtime_error("the file does not hold a JSON object");
        loadSection(root, kChannelSection, true, channelPresets_);
        loadSection(root, kTunnelSection, false, tunnelPresets_);
    } catch (const std::exception& e) {
        LOG(logging::kInfo, "Error processing presets file at {}. Error: {}", path, e.what());
        // A single bad preset gives up both tables, including the sections already read, so
        // callers see either the whole file or nothing.
        channelPresets_.clear();
        tunnelPresets_.clear();
    }
}

void TunnelPresets::loadSection(const json& root, const char* section, bool channel, Table& table) {
    if (!root.contains(section))
        return;
    const json& presets = root[section];
    // An empty array is accepted as a section without presets; an array with entries falls to the
    // type error below.
    if (presets.is_array() && presets.empty())
        return;
    if (!presets.is_object())
        throw std::runtime_error(std::string("section \"") + section + "\" is not an object");
    // References are looked up in the whole section, not in the table being filled, so a preset
    // may refer to one that comes later in the file.
    for (const auto& [key, value] : presets.items())
        table.insert_or_assign(key, make_preset(resolve_references(presets, key), key, channel));
}

bool TunnelPresets::applyTunnelPreset(const std::string& key, BondingTunnel& tunnel) const {
    const auto found = tunnelPresets_.find(key);
    if (found == tunnelPresets_.end() || found->second.values.is_null())
        return false;
    // The remote values are replaced only after the local settings accepted theirs, so a refusal
    // leaves them as they were.
    if (!tunnel.settings.setValues(found->second.values, kAccessLocal))
        return false;
    tunnel.remoteSettingsValues = found->second.remoteValues;
    return true;
}

// Uses the preset under key and gives false when there is none, when it has no values or when the
// settings refuse them; name, priority and remote values are untouched in these cases. The remote
// values are a copy, so the name and priority written into them do not change the stored preset.
bool TunnelPresets::applyChannelPreset(BondingChannel& channel, const std::string& key,
                                       int32_t priority) const {
    const auto found = channelPresets_.find(key);
    if (found == channelPresets_.end() || found->second.values.is_null())
        return false;
    const TunnelPreset& preset = found->second;
    if (!channel.settings.setValues(preset.values, kAccessLocal))
        return false;
    json& remote = channel.remoteSettingsValues;
    remote = preset.remoteValues;
    // A name set earlier is kept, such as one from the request. Otherwise a preset labelled "LTE"
    // on interface "eth1" gives "LTE (eth1)".
    if (channel.name.empty() && !channel.interface.empty())
        channel.name = preset.interface + " (" + channel.interface + ")";
    // Written after the preset's remote values were copied in, so the channel's actual name
    // replaces one the preset carries.
    remote["name"] = channel.name;
    // The argument is only a fallback for presets without a priority. Given 5 and such a preset,
    // both the channel and the remote values end up with 5.
    if (!json_has_member(preset.values, "priority", kJsonAny))
        channel.priority = priority;
    remote["priority"] = channel.priority;
    return true;
}

// The preset goes first, so that the request's own members override what it set.
void TunnelPresets::configureChannel(BondingChannel& channel, const json& config,
                                     AccessLevel level) const {
    // Has to come before the preset, which makes up a name for a channel that has none and copies
    // the name into the remote values.
    if (json_has_member(config, "name", kJsonAny))
        channel.name = config["name"].get<std::string>();
    // A preset that cannot be applied is logged and does not stop the configuration; the members
    // below are still taken.
    if (json_has_member(config, "preset", kJsonAny)) {
        if (!applyChannelPreset(channel, config["preset"].get<std::string>(),
                                priority_member(config)))
            LOG(logging::kInfo, "Could not apply channel preset");
    } else if (!applyChannelPreset(channel, kDefaultChannelPreset, priority_member(config))) {
        LOG(logging::kInfo, "Could not apply default channel preset");
    }
    // Without an object there are no members to read, so the channel is enabled with what the
    // steps above have set.
    if (!config.is_object()) {
        channel.enabled = true;
        return;
    }
    // Both numbers are read and checked before the tie assigns them, so an exception leaves this
    // pair unchanged.
    if (config.contains("upstream"))
        std::tie(channel.minBandwidth, channel.maxBandwidth) = bandwidth_limits(config, "upstream");
    if (config.contains("downstream"))
        std::tie(channel.minRemoteBandwidth, channel.maxRemoteBandwidth) =
            bandwidth_limits(config, "downstream");
    channel.enabled = config.contains("enabled") ? config["enabled"].get<bool>() : true;
    // These go in last and with the caller's access level, whereas preset values are set with
    // kAccessLocal whoever asks.
    if (config.contains("values"))
        channel.settings.setValues(config["values"], level);
}
