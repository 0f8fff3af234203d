// The tunnel's settings tables and channels, its error list and what it does with packets while
// it has no flows.
#include "tunnel/bondingtunnel.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "channel/datapacketheader.h"
#include "eventloop/epollthread.h"
#include "log_capture.h"

namespace {

using nlohmann::json;

std::vector<std::string> keys(const json& object) {
    std::vector<std::string> names;
    for (const auto& [key, value] : object.items())
        names.push_back(key);
    return names;
}

struct Tunnel : ::testing::Test {
    EPollThread loop{"main", 5, false};
    BondingTunnel tunnel{&loop};
};

// The list itself is TunnelErrorList's; the tunnel records into it.
TEST_F(Tunnel, ErrorsGoToTheListAndMayAskForARestart) {
    tunnel.addError(3, "A", false);
    tunnel.addError(3, "A", false);
    EXPECT_FALSE(tunnel.errors.takeRestart());
    tunnel.addError(0, "C", true);
    EXPECT_TRUE(tunnel.errors.takeRestart());
    EXPECT_EQ(tunnel.errors.takeReport(tunnel.now + TunnelErrorList::kReportIntervalUs),
              R"([{"message":"A","repetitions":1,"type":3},)"
              R"({"message":"C","repetitions":0,"type":0}])");
}

TEST_F(Tunnel, WithoutFlowsPacketsAreTakenAndResendsUseBudget) {
    EXPECT_TRUE(tunnel.deliverToFlow(DataPacketHeader::kNoFlow, 0, nullptr, 0));
    EXPECT_TRUE(tunnel.deliverToFlow(4, 0, nullptr, 0));  // acknowledged and forgotten
    tunnel.sendBudget = 1;
    EXPECT_TRUE(tunnel.resendFragment(DataPacketHeader::kNoFlow, 0, nullptr));
    EXPECT_EQ(tunnel.sendBudget, 1);  // a ping needs no resend
    EXPECT_TRUE(tunnel.resendFragment(4, 0, nullptr));
    EXPECT_TRUE(tunnel.resendFragment(4, 1, nullptr));
    EXPECT_EQ(tunnel.sendBudget, 0);
}

TEST_F(Tunnel, NewTunnelListsTheDefaultsToLocalCallers) {
    const json proxy = {{"distributePackets", true},  {"duplication", 0},
                        {"maxConcurrentChannels", 0}, {"maxLatencyOffset", 0},
                        {"maxQueueFill", 8192},       {"maxUnsentFill", 128}};
    const json advanced = {{"maxBandwidth", 150},
                           {"logPacketDrops", false},
                           {"packetQueueLimit", 256},
                           {"packetDropThreshold", 256},
                           {"maxFlowCount", 32},
                           {"maxProxyFlowCount", 1},
                           {"maxDejitter", 0},
                           {"distributePackets", true},
                           {"loadBalancer", false},
                           {"duplication", 0},
                           {"maxLatencyOffset", 0},
                           {"pingInterval", 250},
                           {"idlePingInterval", 5000},
                           {"tunnelTimeout", 10000},
                           {"maxFragmentSize", 1400},
                           {"forceRetransmits", false},
                           {"maxFlowQueueLength", 12000},
                           {"redundantAcks", true},
                           {"redundantAckInterval", 1},
                           {"udpDirectDrop", false},
                           {"udpDirectDropThreshold", 0},
                           {"backupCycleDuration", 10},
                           {"bondingProxySettings", proxy},
                           {"allowSSLFallback", true}};
    const json expected = {{"name", ""},
                           {"password", ""},
                           {"encryption", false},
                           {"maxConcurrentChannels", 0},
                           {"monitorApiKey", ""},
                           {"interfaces", json::array()},
                           {"remoteSettings", nullptr},
                           {"advancedSettings", advanced}};
    EXPECT_EQ(tunnel.settings.toJson(kAccessLocal, false), expected);
    EXPECT_EQ(tunnel.localSession.size(), BondingTunnel::kSessionTextLength);
}

TEST_F(Tunnel, EachCallerSeesItsShareOfTheSettings) {
    struct Case {
        AccessLevel level;
        std::vector<std::string> keys;
    };
    const Case cases[] = {
        {kAccessLocal,
         {"advancedSettings", "encryption", "interfaces", "maxConcurrentChannels", "monitorApiKey",
          "name", "password", "remoteSettings"}},
        {kAccessWeb,
         {"advancedSettings", "encryption", "interfaces", "maxConcurrentChannels",
          "remoteSettings"}},
        {kAccessRemoteRead, {"advancedSettings", "encryption", "maxConcurrentChannels"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(keys(tunnel.settings.toJson(c.level, false)), c.keys) << "level " << c.level;
    EXPECT_EQ(keys(tunnel.settings.toJson(kAccessRemoteRead, false)["advancedSettings"]).size(),
              24u);

    // The server cannot write what it cannot see.
    ASSERT_TRUE(tunnel.settings.setValues({{"name", "x"},
                                           {"password", "y"},
                                           {"monitorApiKey", "k"},
                                           {"encryption", true},
                                           {"interfaces", {json::object()}}},
                                          kAccessRemoteWrite));
    EXPECT_EQ(tunnel.name, "");
    EXPECT_EQ(tunnel.password, "");
    EXPECT_EQ(tunnel.monitorApiKey, "");
    EXPECT_TRUE(tunnel.encryption);
    EXPECT_TRUE(tunnel.channels.empty());
}

TEST_F(Tunnel, EachTableSetsItsOwnQoSGroup) {
    ASSERT_TRUE(tunnel.settings.setValues(
        {{"maxConcurrentChannels", 2},
         {"advancedSettings", {{"distributePackets", false}, {"loadBalancer", true}}}},
        kAccessRemoteWrite));
    EXPECT_FALSE(tunnel.ipQoSGroup.distributePackets);
    EXPECT_TRUE(tunnel.ipQoSGroup.loadBalancer);
    EXPECT_EQ(tunnel.ipQoSGroup.maxConcurrentChannels, 2u);
    EXPECT_TRUE(tunnel.proxyQoSGroup.distributePackets);
    EXPECT_EQ(tunnel.proxyQoSGroup.maxConcurrentChannels, 0u);

    ASSERT_TRUE(tunnel.settings.setValues(
        {{"advancedSettings",
          {{"bondingProxySettings",
            {{"distributePackets", false}, {"duplication", 1}, {"maxLatencyOffset", 30}}}}}},
        kAccessRemoteWrite));
    EXPECT_FALSE(tunnel.proxyQoSGroup.distributePackets);
    EXPECT_EQ(tunnel.proxyQoSGroup.duplication, 1u);
    EXPECT_EQ(tunnel.proxyQoSGroup.maxLatencyOffset, 30u);
    EXPECT_EQ(tunnel.ipQoSGroup.duplication, 0u);
    EXPECT_EQ(tunnel.ipQoSGroup.maxLatencyOffset, 0u);
    EXPECT_FALSE(tunnel.proxyQoSGroup.loadBalancer);
}

TEST_F(Tunnel, SecondChannelForAnInterfaceIsTheFirstOne) {
    LogCapture log;
    BondingChannel* first = tunnel.addChannel("eth0");
    BondingChannel* other = tunnel.addChannel("eth1");
    EXPECT_EQ(tunnel.addChannel("eth0"), first);
    EXPECT_EQ(log.lines(), std::vector<std::string>{
                               "Cannot add channel for interface 'eth0' as it already exists"});
    EXPECT_EQ(first->index, 0u);
    EXPECT_EQ(other->index, 1u);
    EXPECT_EQ(other->interface, "eth1");
    EXPECT_EQ(tunnel.interfaces.items().size(), 2u);
    EXPECT_EQ(tunnel.interfaces.items()[1], &other->settings);
    EXPECT_EQ(tunnel.settings.toJson(kAccessLocal, false)["interfaces"][1]["interface"], "eth1");
}

TEST_F(Tunnel, InterfacesElementsBeyondTheChannelsBuildChannels) {
    ASSERT_TRUE(tunnel.settings.setValues({{"interfaces", {json::object(), json::object()}}},
                                          kAccessLocal));
    ASSERT_EQ(tunnel.channels.size(), 2u);
    EXPECT_EQ(tunnel.channels[1]->index, 1u);
    EXPECT_EQ(tunnel.interfaces.items().size(), 2u);

    // The first two apply to the channels there; one that cannot be applied is not kept.
    ASSERT_TRUE(tunnel.settings.setValues(
        {{"interfaces",
          {{{"priority", 3}}, json::object(), {{"interface", "eth2"}}, {{"priority", "high"}}}}},
        kAccessLocal));
    EXPECT_EQ(tunnel.channels[0]->priority, 3);
    ASSERT_EQ(tunnel.channels.size(), 3u);
    EXPECT_EQ(tunnel.channels[2]->interface, "eth2");
    EXPECT_EQ(tunnel.interfaces.items().size(), 3u);
}

TEST_F(Tunnel, ChannelItemNames) {
    tunnel.name = "t";
    tunnel.addChannel("eth1");
    tunnel.addChannel("")->name = "uplink";
    tunnel.addChannel("eth3")->interface.clear();
    struct Case {
        size_t index;
        const char* name;
    };
    const Case cases[] = {{0, "t/eth1"}, {1, "uplink"}, {2, "t/2"}, {5, "INVALID"}};
    for (const Case& c : cases)
        EXPECT_EQ(tunnel.interfaces.itemName(c.index), c.name) << c.index;
    EXPECT_EQ(tunnel.settings.toJson(kAccessLocal, true)["interfaces"]["value"][0]["name"],
              "t/eth1");
}

}  // namespace
