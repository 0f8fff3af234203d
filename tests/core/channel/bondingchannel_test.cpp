// The channel object: its settings table, display name, state and failure texts and the values
// of a fresh channel.
#include "channel/bondingchannel.h"

#include <gtest/gtest.h>

#include <memory>

#include "channel/bondingchannelcontrolconnection.h"
#include "eventloop/epollthread.h"
#include "tunnel/bondingtunnel.h"

namespace {

constexpr int kLoopWaitMs = 5;

// Members are built in declaration order and destroyed in reverse, so the loop and the tunnel,
// whose addresses are passed on, outlive the channel. No test here starts the loop; every call
// runs on the test's own thread.
struct ChannelObject : ::testing::Test {
    EPollThread loop{"main", kLoopWaitMs, false};
    BondingTunnel tunnel{&loop};
    std::unique_ptr<BondingChannel> channel = std::make_unique<BondingChannel>(&tunnel, 3);
};

TEST_F(ChannelObject, SettingsTablesHaveTheirKeysAndAccessMasks) {
    ASSERT_EQ(channel->settings.entries().size(), 16u);
    ASSERT_EQ(channel->advancedSettings.entries().size(), 16u);
    const nlohmann::json local = channel->settings.toJson(kAccessLocal, false);
    EXPECT_EQ(local["advancedSettings"]["packetLimit"], 250);
    EXPECT_FLOAT_EQ(local["advancedSettings"]["bandwidthIncreaseFactor"].get<float>(), 1.25f);
    EXPECT_EQ(local["maximumLatency"], 1000);
    EXPECT_EQ(local["enabled"], true);
    EXPECT_EQ(local["advancedSettings"]["udpSendBufferSize"], -1);

    const nlohmann::json web = channel->settings.toJson(kAccessWeb, false);
    EXPECT_TRUE(web.contains("enabled"));
    EXPECT_TRUE(web.contains("remoteSettings"));
    EXPECT_FALSE(web.contains("interface"));
    const nlohmann::json remote = channel->settings.toJson(kAccessRemoteRead, false);
    // Streaming the key names the one that leaked, since a failed EXPECT does not stop the loop.
    for (const char* hidden :
         {"interface", "serverHostOverride", "serverPortOverride", "enabled", "remoteSettings"})
        EXPECT_FALSE(remote.contains(hidden)) << hidden;
    // Guards the absence checks above: an empty object would satisfy all of them.
    EXPECT_TRUE(remote.contains("priority"));

    // A nested write through the table must reach the channel's own field, which goes from its
    // default of 250 to 400.
    ASSERT_TRUE(channel->settings.setValues({{"advancedSettings", {{"packetLimit", 400}}}},
                                            kAccessRemoteWrite));
    EXPECT_EQ(channel->packetLimit, 400);
}

// The names are set from the least preferred to the most, and earlier ones stay set, so each step
// shows one source beating another: index 3, then "eth1", then "uplink".
TEST_F(ChannelObject, DisplayNamePrefersNameThenInterfaceThenIndex) {
    tunnel.name = "t";
    EXPECT_EQ(channel->displayName(true), "t/3");
    EXPECT_EQ(channel->displayName(false), "3");
    channel->interface = "eth1";
    EXPECT_EQ(channel->displayName(true), "t/eth1");
    channel->name = "uplink";
    EXPECT_EQ(channel->displayName(true), "t/uplink");
    // Without a tunnel only the prefix changes; the channel's own part is still "uplink". The
    // pointer is put back before the fixture tears down.
    channel->tunnel = nullptr;
    EXPECT_EQ(channel->displayName(true), "<Unknown>/uplink");
    channel->tunnel = &tunnel;
}

TEST_F(ChannelObject, ServerHostOverrideWins) {
    tunnel.serverHost = "bond.example";
    EXPECT_EQ(channel->serverHost(), "bond.example");
    channel->serverHostOverride = "10.0.0.1";
    EXPECT_EQ(channel->serverHost(), "10.0.0.1");
}

TEST(ChannelTexts, StateNamesAndFailureTexts) {
    // 2 and 3 share one text, while 6 and -1 lie just outside the named range 0 to 5 and must get
    // the fallback.
    const std::pair<int, const char*> states[] = {
        {0, "disconnected"}, {1, "connecting"}, {2, "handshake"}, {3, "handshake"},
        {4, "connected"},    {5, "stalled"},    {6, "Unknown"},   {-1, "Unknown"}};
    for (const auto& [state, text] : states)
        EXPECT_STREQ(channel_state_name(state), text) << state;
    EXPECT_STREQ(tunnel_error_text(0), "No Error");
    EXPECT_STREQ(tunnel_error_text(9), "Could not bind to interface");
    EXPECT_STREQ(tunnel_error_text(10), "Unknown error code");
    EXPECT_STREQ(tunnel_error_text(-3), "Unknown error code");
}

TEST_F(ChannelObject, FreshChannelStartsIdle) {
    EXPECT_EQ(channel->stats()->inTransit, 0);
    EXPECT_EQ(channel->stats()->idleLatency, 0u);
    EXPECT_EQ(channel->lossLastSecond, 0.0f);
    EXPECT_EQ(channel->lossLastMinute, 0.0f);
    EXPECT_EQ(channel->packetLimit, 250);
    EXPECT_EQ(channel->sendTokens, 100);
    EXPECT_EQ(channel->tickCount, 10u);
    // Compared with the tunnel's clock, not with zero: a new channel counts as just acknowledged.
    EXPECT_EQ(channel->lastAckTime, tunnel.now);
    EXPECT_EQ(channel->controlConnection->descriptor(), -1);
    // Comparing addresses shows that the connection refers back to this very channel and not to a
    // copy.
    EXPECT_EQ(&channel->controlConnection->channel, channel.get());
}

}  // namespace
