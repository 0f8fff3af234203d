// The tunnel's packet path: local packets into the flows with the drop rules, fragments from the
// channels into the flow receivers, and data packets over the TLS connection.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "channel/datapacketheader.h"
#include "eventloop/epollthread.h"
#include "log_capture.h"
#include "tunnel/bondingtunnel.h"
#include "tunnel/flowkey.h"
#include "tunnel/packetflow.h"

namespace {

constexpr uint32_t kCacheBuffers = 4096;
// With its record head one packet of this size fills exactly one fragment.
constexpr size_t kOneFragmentPacket = 1400 - PacketFlow::kRecordHeadBytes;
constexpr uint8_t kUdp = 17;
constexpr uint8_t kTcp = 6;

std::vector<uint8_t> ipv4_packet(size_t length, uint8_t protocol) {
    constexpr size_t kHeads = 4 + 20;
    std::vector<uint8_t> packet(std::max(length, kHeads), 0);
    packet[2] = 0x08;  // packet information: IPv4
    packet[4] = 0x45;
    packet[4 + 9] = protocol;
    packet.resize(length);
    return packet;
}

struct Packets : ::testing::Test {
    Packets() {
        cache.resize(kCacheBuffers);
        tunnel.name = "t";
        tunnel.ipFlowCount = 1;
        tunnel.resetSession();
    }

    // Queues one packet against a fresh tick; true when the flow took it.
    bool queue(const std::vector<uint8_t>& packet, bool freshTick = true) {
        Flow& flow = *tunnel.flowAt(0);
        if (freshTick)
            flow.unsentAtLastTick = flow.unsent();
        const uint32_t before = flow.sender().next();
        tunnel.onLocalPacket(packet.data(), packet.size());
        return flow.sender().next() != before;
    }

    EPollThread loop{"main", 5, false};
    PacketCache cache;
    BondingTunnel tunnel{&loop, &cache};
};

// The chance of a drop rises linearly from the threshold to threshold + "packetQueueLimit".
TEST_F(Packets, RandomDropFollowsTheQueuedTotal) {
    struct Case {
        int32_t queued;
        int32_t queueLimit;
        double lowest, highest;  // share of packets dropped
    };
    const Case cases[] = {
        {256, 256, 0.0, 0.0}, {384, 256, 0.35, 0.65}, {512, 256, 1.0, 1.0},
        {900, 256, 1.0, 1.0}, {257, 0, 1.0, 1.0},  // a limit of 0 drops all above the threshold
    };
    const std::vector<uint8_t> packet = ipv4_packet(kOneFragmentPacket, kTcp);
    constexpr int kPackets = 400;
    for (const Case& c : cases) {
        tunnel.resetSession();
        tunnel.packetQueueLimit = c.queueLimit;
        tunnel.queuedTotal = c.queued;
        int dropped = 0;
        for (int i = 0; i < kPackets; ++i)
            dropped += queue(packet) ? 0 : 1;
        EXPECT_GE(dropped, int(c.lowest * kPackets)) << c.queued;
        EXPECT_LE(dropped, int(c.highest * kPackets)) << c.queued;
    }
}

// Over the threshold only the flow that holds the most of the queue loses packets: a flood
// cannot starve a ping that shares the tunnel with it.
TEST_F(Packets, OnlyTheHeaviestFlowIsDroppedOverTheThreshold) {
    tunnel.ipFlowCount = 2;
    tunnel.resetSession();
    auto flood = ipv4_packet(kOneFragmentPacket, kUdp);
    auto ping = ipv4_packet(kOneFragmentPacket, 1);
    // Source addresses that put the two into different flows.
    for (uint8_t host = 1; flow_hash_of_buffer(flood.data(), flood.size()) % 2 ==
                           flow_hash_of_buffer(ping.data(), ping.size()) % 2;
         ++host)
        ping[4 + 15] = host;
    const size_t floodFlow = flow_hash_of_buffer(flood.data(), flood.size()) % 2;
    Flow& heavy = *tunnel.flowAt(uint16_t(floodFlow));
    Flow& light = *tunnel.flowAt(uint16_t(1 - floodFlow));
    constexpr int kRounds = 2000;
    int pingsTaken = 0;
    for (int i = 0; i < kRounds; ++i) {
        for (int k = 0; k < 4; ++k)
            tunnel.onLocalPacket(flood.data(), flood.size());
        const uint32_t before = light.sender().next();
        tunnel.onLocalPacket(ping.data(), ping.size());
        pingsTaken += light.sender().next() != before ? 1 : 0;
        // The light flow is served as it fills; the flood's outruns the channels.
        while (light.unsent() > 0)
            ASSERT_TRUE(light.nextFragment().has_value());
        tunnel.updateQueuedTotal();  // the tick's accounting, between reads
    }
    EXPECT_EQ(pingsTaken, kRounds);
    // The flood is held within the threshold and its span.
    EXPECT_LE(heavy.unsent(), tunnel.packetDropThreshold + tunnel.packetQueueLimit);
    EXPECT_GT(heavy.unsent(), tunnel.packetDropThreshold);
}

// A ping whose hash puts it into the flood's own flow is not dropped with the flood: only the
// conversation that leads the flow loses packets, and the flow still keeps the rule's bound.
TEST_F(Packets, PingInTheFloodsFlowIsNotDropped) {
    const auto flood = ipv4_packet(kOneFragmentPacket, kUdp);
    const auto ping = ipv4_packet(kOneFragmentPacket, 1);
    Flow& flow = *tunnel.flowAt(0);
    // Fragments handed out stay cached until acknowledged: the rounds stay within the cache.
    constexpr int kRounds = 1000;
    constexpr int kFloodPerRound = 4;
    constexpr int kServedPerRound = 3;  // fewer than offered: the flow outgrows the threshold
    int pingsTaken = 0;
    for (int i = 0; i < kRounds; ++i) {
        for (int k = 0; k < kFloodPerRound; ++k)
            tunnel.onLocalPacket(flood.data(), flood.size());
        pingsTaken += queue(ping, false) ? 1 : 0;
        for (int k = 0; k < kServedPerRound && flow.unsent() > 0; ++k)
            ASSERT_TRUE(flow.nextFragment().has_value());
        tunnel.updateQueuedTotal();
    }
    EXPECT_EQ(pingsTaken, kRounds);
    EXPECT_LE(flow.unsent(), tunnel.packetDropThreshold + tunnel.packetQueueLimit);
    EXPECT_GT(flow.unsent(), tunnel.packetDropThreshold);
}

// Two floods that take turns in one flow keep either from leading it for long: the flow is then
// dropped whole at the rule's bound.
TEST_F(Packets, FloodsTakingTurnsStillKeepTheBound) {
    const auto first = ipv4_packet(kOneFragmentPacket, kUdp);
    const auto second = ipv4_packet(kOneFragmentPacket, kTcp);
    Flow& flow = *tunnel.flowAt(0);
    constexpr int kRounds = 1000;
    for (int i = 0; i < kRounds; ++i) {
        tunnel.onLocalPacket(first.data(), first.size());
        tunnel.onLocalPacket(second.data(), second.size());
        tunnel.updateQueuedTotal();
    }
    EXPECT_EQ(flow.unsent(), tunnel.packetDropThreshold + tunnel.packetQueueLimit);
}

TEST_F(Packets, DirectDropTakesOnlyUdpWhileTheFlowGrows) {
    tunnel.udpDirectDrop = true;
    const auto udp = ipv4_packet(kOneFragmentPacket, kUdp);
    const auto tcp = ipv4_packet(kOneFragmentPacket, kTcp);
    EXPECT_TRUE(queue(udp));
    EXPECT_FALSE(queue(udp, false));  // one more unsent fragment than at the last tick
    EXPECT_TRUE(queue(tcp, false));
    tunnel.udpDirectDropThreshold = 5;
    EXPECT_TRUE(queue(udp, false));
}

TEST_F(Packets, PacketsNoRecordHoldsAreCountedAndDropped) {
    LogCapture log;
    for (const size_t length : {size_t(1519), size_t(65535), size_t(0)})
        EXPECT_FALSE(queue(ipv4_packet(length, kTcp))) << length;
    EXPECT_EQ(tunnel.oversizedDrops, 3u);
    EXPECT_EQ(tunnel.flowAt(0)->sender().next(), 0u);
    EXPECT_FALSE(log.contains("does not fit")) << "a flood must not flood the log";
    EXPECT_TRUE(queue(ipv4_packet(1518, kTcp)));
}

TEST_F(Packets, GapToTheFlowsPreviousPacketBecomesTheTag) {
    Flow& flow = *tunnel.flowAt(0);
    const auto packet = ipv4_packet(kOneFragmentPacket, kTcp);
    struct Case {
        uint64_t gapUs;
        uint16_t tag;
    };
    tunnel.now = 5000000;
    ASSERT_TRUE(queue(packet));
    for (const Case c : {Case{3000, 3}, Case{999999, 999}, Case{1000000, 0}}) {
        tunnel.now += c.gapUs;
        ASSERT_TRUE(queue(packet));
        const auto view = flow.sender().getFragment(flow.sender().next() - 1);
        ASSERT_TRUE(view.has_value());
        EXPECT_EQ(view->data[2] | view->data[3] << 8, c.tag) << c.gapUs;
    }
}

TEST_F(Packets, TwentySixRefusalsInARowAskForARestart) {
    const uint8_t payload[16] = {12};  // one whole record of 12 bytes
    constexpr uint32_t kFarAhead = 10000000;
    for (int i = 0; i < 25; ++i)
        EXPECT_FALSE(tunnel.deliverToFlow(0, kFarAhead, payload, sizeof payload));
    EXPECT_TRUE(tunnel.deliverToFlow(0, 0, payload, sizeof payload));  // starts the count anew
    for (int i = 0; i < 25; ++i)
        EXPECT_FALSE(tunnel.deliverToFlow(0, kFarAhead, payload, sizeof payload));
    EXPECT_FALSE(tunnel.errors.takeRestart());
    EXPECT_FALSE(tunnel.deliverToFlow(0, kFarAhead, payload, sizeof payload));
    EXPECT_TRUE(tunnel.errors.takeRestart());
    EXPECT_EQ(tunnel.receivedBytes, sizeof payload);
    EXPECT_TRUE(tunnel.deliverToFlow(DataPacketHeader::kNoFlow, 0, nullptr, 0));
    EXPECT_TRUE(tunnel.deliverToFlow(7, 0, payload, sizeof payload));  // no such flow
}

TEST_F(Packets, TlsDataPacketsAreTakenWholeOrNotAtAll) {
    BondingChannel* channel = tunnel.addChannel("x");
    channel->sslFallback = true;
    std::vector<uint8_t> packet(16 + 20, 0);
    packet[0] = 3;
    packet[7] = 1;    // sequence
    packet[9] = 0;    // flow 0
    packet[11] = 20;  // payload length
    EXPECT_EQ(tunnel.onSslDataPacket(*channel, packet.data(), 35), 0);
    EXPECT_EQ(tunnel.onSslDataPacket(*channel, packet.data(), 15), 0);
    EXPECT_EQ(tunnel.onSslDataPacket(*channel, packet.data(), 36), 36);
    EXPECT_EQ(channel->pendingAckCount, 1);
    packet[8] = packet[9] = 0xff;  // the no-flow probe, with a payload: still consumed whole
    EXPECT_EQ(tunnel.onSslDataPacket(*channel, packet.data(), 36), 36);
    EXPECT_EQ(channel->pendingAckCount, 2);
    packet[8] = 0x12;  // no such flow: consumed, not acknowledged
    EXPECT_EQ(tunnel.onSslDataPacket(*channel, packet.data(), 36), 36);
    EXPECT_EQ(channel->pendingAckCount, 2);
}

}  // namespace
