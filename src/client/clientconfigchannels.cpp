// The "tunnel" handler's actions on single channels and the "status" reply, the one query that
// reports the whole tunnel with every channel's state and counters.
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "clientconfig.h"
#include "mainclientthread.h"
#include "settings/jsonutilities.h"

using nlohmann::json;

namespace {

// The fixed replies are ready-made JSON text, so the handlers return them without building a
// document.
constexpr const char* kOkReply = R"({"result":"ok"})";
constexpr const char* kNoInterfaceReply = R"({"result":"error","type":"no_interface"})";
constexpr const char* kSetFailedReply = R"({"result":"error","type":"setValues_failed"})";

// Copies one channel's state into the JSON object that status() lists. The result of stats() is
// dereferenced straight away, so a channel needs its statistics in every state, disconnected
// included.
json channel_status(const BondingChannel& channel) {
    const ChannelStats& stats = *channel.stats();
    return {{"status", channel_state_name(channel.state)},
            {"enabled", channel.enabled},
            {"interface", channel.interface},
            {"lastError", tunnel_error_text(channel.lastFailure)},
            {"uptime", static_cast<uint32_t>(channel.connectedSeconds)},
            {"stats",
             {{"currentLatency", stats.currentLatency},
              {"idleLatency", stats.idleLatency},
              {"inTransit", static_cast<uint32_t>(stats.inTransit)},
              {"current", channel_counters_to_json(stats.second.delta)},
              {"total", channel_counters_to_json(stats.total)}}}};
}

// Returns a reference into the request, so the request must outlive the loop that walks it. Going
// through object_t lets the loops split each member into name and value, and yields the names in
// sorted order, not in the order they were sent. Callers check the member's presence and type
// first, since at() and get_ref() throw otherwise.
const json::object_t& interfaces_member(const json& request) {
    return request.at("interfaces").get_ref<const json::object_t&>();
}

}  // namespace

// Only reads the tunnel. A single connected channel is enough for the whole tunnel to count as
// connected: with three channels of which one is up, the reply has "channelConnected" 1 and
// "status" "connected".
std::string ClientConfig::status(const json&, uint32_t) {
    json channels = json::array();
    int connected = 0;
    // channelAt() gives null past the last channel, which ends the loop; no separate count is
    // needed.
    for (size_t i = 0; const BondingChannel* channel = tunnel_->channelAt(i); ++i) {
        connected += channel->state == kChannelConnected;
        channels.push_back(channel_status(*channel));
    }
    return compact_json({{"result", "ok"},
                         {"action", "status"},
                         {"status", connected > 0 ? "connected" : "disconnected"},
                         {"endpoint", tunnel_->serverHost + ":" + tunnel_->serverPort},
                         {"endpointIndex", tunnel_->currentEndpoint},
                         {"clientIp", tunnel_->clientAddress + "/" + tunnel_->netmask},
                         {"gatewayIp", tunnel_->gateway},
                         {"channelConnected", connected},
                         {"currentIncoming", tunnel_->incomingRate},
                         {"currentOutgoing", tunnel_->outgoingRate},
                         {"totalIncoming", tunnel_->receivedBytes},
                         {"totalOutgoing", tunnel_->sentBytes},
                         {"build", MainClientThread::buildString()},
                         {"tunnel", tunnel_->name},
                         {"channels", std::move(channels)}});
}

// An object carries settings, applied with the caller's level; a string names a preset, applied
// with priority 0. Any other type makes get() throw, and channels handled earlier in the same
// request keep their changes. A preset that can't be applied is only logged, so the client still
// gets the ok reply.
void ClientConfig::configureFromValue(BondingChannel& channel, const json& value, uint32_t level) {
    if (value.is_object()) {
        presets_.configureChannel(channel, value, level);
        return;
    }
    if (!presets_.applyChannelPreset(channel, value.get<std::string>(), 0))
        LOG(logging::kInfo, "Could not apply channel preset {}", compact_json(value));
}

// Channels named by their interface are configured; new names take over the channels left over,
// which disconnect first, before any channel is added; what is still left over is disabled.
std::string ClientConfig::updateInterfaces(const json& request, uint32_t level) {
    // The const operator[] may only be used on a key that exists, so contains() has to come first.
    if (!request.contains("interfaces") || !request["interfaces"].is_object())
        return make_error_reply("invalid_input", "'interfaces' must be of type object.");
    // Runs parallel to the channel list as it stands now. With channels eth0, wwan0 and wlan0 and
    // a request for eth0 and usb0, index 0 is kept, usb0's value goes to index 1, and index 2 is
    // disabled at the end.
    std::vector<bool> kept(tunnel_->channels.size(), false);
    std::vector<std::pair<std::string, json>> unmatched;
    for (const auto& [interface, value] : interfaces_member(request)) {
        size_t i = 0;
        while (i < tunnel_->channels.size() && tunnel_->channels[i]->interface != interface)
            ++i;
        if (i == tunnel_->channels.size()) {
            // Put off until every name has been compared, because only then is it known which
            // channels are left over.
            unmatched.emplace_back(interface, value);
            continue;
        }
        BondingChannel& channel = *tunnel_->channels[i];
        configureFromValue(channel, value, level);
        // A preset name also switches the channel on, even if the preset could not be applied; for
        // an object that is left to configureChannel().
        if (!value.is_object())
            channel.enabled = true;
        kept[i] = true;
    }
    size_t spare = 0;
    // The cursor is shared by both loops below and moves past each channel it returns, so no
    // channel is handed out twice. It stops at the size of kept, so channels appended later are
    // never taken for spares.
    auto nextSpare = [&]() -> BondingChannel* {
        while (spare < kept.size() && kept[spare])
            ++spare;
        return spare < kept.size() ? tunnel_->channels[spare++].get() : nullptr;
    };
    for (const auto& [interface, value] : unmatched) {
        BondingChannel* channel = nextSpare();
        // channelFor() is asked only once the spares have run out. If the tunnel is full the
        // earlier changes stay, and there is no spare left that the disabling loop would have had
        // to handle.
        if (channel != nullptr)
            channel->setState(kChannelDisconnected);
        else if ((channel = channelFor(interface)) == nullptr)
            return tunnelFullReply();
        configureFromValue(*channel, value, level);
    }
    while (BondingChannel* channel = nextSpare())
        channel->enabled = false;
    return kOkReply;
}

// Unlike updateInterfaces(), this leaves channels that the request doesn't name alone: none is
// disconnected or disabled. When the tunnel is full it stops at that name, and the channels set up
// before it remain.
std::string ClientConfig::createInterfaces(const json& request, uint32_t level) {
    if (!request.contains("interfaces") || !request["interfaces"].is_object())
        return make_error_reply("invalid_input", "'interfaces' should be of type object.");
    for (const auto& [interface, value] : interfaces_member(request)) {
        BondingChannel* channel = channelFor(interface);
        if (channel == nullptr)
            return tunnelFullReply();
        if (value.is_object())
            presets_.configureChannel(*channel, value, level);
        else if (!presets_.applyChannelPreset(*channel, value.get<std::string>(), 0))
            LOG(logging::kInfo, "Could not apply channel preset");
    }
    return kOkReply;
}

// The channel is obtained before the other members are read, so an error from there on, returned
// or thrown, leaves it in the tunnel with whatever was already applied.
std::string ClientConfig::addInterface(const json& request, uint32_t level) {
    BondingChannel* added = channelFor(request.at("interface").get<std::string>());
    if (added == nullptr)
        return tunnelFullReply();
    BondingChannel& channel = *added;
    if (request.contains("name"))
        channel.name = request["name"].get<std::string>();
    const int32_t priority = request.value("priority", int32_t{0});
    if (request.contains("preset")) {
        if (!presets_.applyChannelPreset(channel, request["preset"].get<std::string>(), priority))
            LOG(logging::kInfo, "Could not apply channel preset");
    } else if (!presets_.applyChannelPreset(channel, TunnelPresets::kDefaultChannelPreset,
                                            priority)) {
        LOG(logging::kInfo, "Could not apply default channel preset");
    }
    // Applied after the preset, so that explicit values win over those the preset has set.
    if (request.contains("values") && !channel.settings.setValues(request["values"], level))
        return kSetFailedReply;
    return kOkReply;
}

// An index past the last channel gets the no_interface reply, while a missing or non-numeric one
// throws.
std::string ClientConfig::getInterface(const json& request, uint32_t level) {
    const BondingChannel* channel = tunnel_->channelAt(request.at("index").get<uint64_t>());
    if (channel == nullptr)
        return kNoInterfaceReply;
    return compact_json({{"result", "ok"}, {"values", channel->settings.toJson(level, true)}});
}

// The channel is looked up before "values" is read, so an unknown index is reported as
// no_interface even if "values" is missing too.
std::string ClientConfig::setInterface(const json& request, uint32_t level) {
    BondingChannel* channel = tunnel_->channelAt(request.at("index").get<uint64_t>());
    if (channel == nullptr)
        return kNoInterfaceReply;
    return channel->settings.setValues(request.at("values"), level) ? kOkReply : kSetFailedReply;
}

// Stores the values as they came, without checking them or touching the channel's own settings. A
// request without "values" stores null and so drops what was stored before.
std::string ClientConfig::setRemoteInterface(const json& request, uint32_t) {
    BondingChannel* channel = tunnel_->channelAt(request.at("index").get<uint64_t>());
    if (channel == nullptr)
        return kNoInterfaceReply;
    channel->remoteSettingsValues = request.value("values", json());
    return kOkReply;
}
