/*
 * Describes a tunnel's charts as a JSON schema and renders their current values as bare number
 * arrays. A sample carries no names, so a value belongs to its series by position alone: the order
 * in global_series() and channel_series() has to match the argument order in sample(). Channel
 * names are filled into the same schema separately.
 */
#include "tunnel/tunnelmonitor.h"

#include <fmt/format.h>

#include <iterator>

#include "tunnel/bondingtunnel.h"
#include "tunnel/tunnelenvironment.h"

using nlohmann::json;

namespace {

// A latency of 25340 us goes out as 253, so the Latency chart's maximum of 1000 stands for 100 ms.
constexpr uint64_t kLatencyUnitUs = 100;
constexpr float kPercent = 100.0f;

json series(const char* name, int max, const char* light, const char* dark) {
    return {{"name", name}, {"max", max}, {"color", {light, dark}}};
}

json global_series() {
    return json::array({{{"name", "Total Channel"}, {"max", 0}},
                        series("Queued Items", 256, "#fff", "#aaa"),
                        series("Packet Buffer", 256, "#fff", "#aaa"),
                        series("Used Channel", 5, "#eee", "#999")});
}

json channel_series() {
    // sample() sends the state as a plain number and the schema has no other text for it, so the
    // order of these labels has to follow the state values.
    const json states = {"Disconnected",  "Connecting", "Handshake",
                         "Handshake (2)", "Connected",  "Stalled"};
    return json::array({{{"name", "Status"}, {"max", -1}, {"states", states}},
                        series("TX Out", 50, "#0f0", "#090"),
                        series("TX Lost", 50, "#0f0", "#090"),
                        series("RX In", 50, "#88f", "#44c"),
                        series("RX Lost", 50, "#f00", "#a00"),
                        series("In Transit", 50, "#48c", "#36a"),
                        series("Latency", 1000, "#a00", "#fa0"),
                        series("TX Loss % (sec)", 100, "#f00", "#800"),
                        series("TX Loss % (min)", 100, "#f00", "#800"),
                        series("Capacity", 100, "#f0f", "#808")});
}

// Cuts towards zero instead of rounding: 0.129 gives 12, and a loss below one percent shows as 0.
int percent(float ratio) {
    return static_cast<int>(ratio * kPercent);
}

}  // namespace

TunnelMonitor::TunnelMonitor(BondingTunnel* tunnel) : tunnel_(tunnel) {
    schema = {{"global", global_series()}, {"channel", channel_series()}};
}

// The schema holds copies of the names, so this has to run again after channels or their names
// change.
void TunnelMonitor::updateChannelNames() {
    json names = json::array();
    for (const auto& channel : tunnel_->channels)
        names.push_back(channel->displayName(false));
    schema["names"] = std::move(names);
}

std::string TunnelMonitor::sample() {
    int connected = 0;
    for (const auto& channel : tunnel_->channels)
        connected += channel->state == kChannelConnected ? 1 : 0;
    const uint32_t buffers =
        tunnel_->environment != nullptr ? tunnel_->environment->packetCache().inUse() : 0;
    fmt::memory_buffer out;
    // Opens the outer array and leaves it open for the channels, which each bring their own
    // leading comma. Without channels the result is just the global part, such as [[0,7,12,0]].
    fmt::format_to(std::back_inserter(out), "[[{},{},{},{}]", connected, tunnel_->queuedTotal,
                   buffers, tunnel_->connectedChannels.size());
    for (const auto& channel : tunnel_->channels) {
        const ChannelStats& stats = *channel->stats();
        const ChannelCounters& step = stats.step.delta;
        fmt::format_to(std::back_inserter(out), ",[{},{},{},{},{},{},{},{},{},{}]", channel->state,
                       step.sent, step.sentLost, step.received, step.receivedLost, stats.inTransit,
                       stats.currentLatency / kLatencyUnitUs, percent(channel->lossLastSecond),
                       percent(channel->lossLastMinute), channel->packetLimit);
    }
    out.push_back(']');
    return fmt::to_string(out);
}
