// Placing fragments is per packet: once the channel list is built, no placement policy touches
// the heap. Every operator new of the process is counted.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "allocation_counter.h"
#include "eventloop/epollthread.h"
#include "qos_test_parts.h"
#include "tunnel/bondingqosgroup.h"
#include "tunnel/bondingtunnel.h"

namespace {

constexpr int kChannels = 3;
constexpr int kFlows = 4;
constexpr int kFragmentsPerFlow = 40;
constexpr int32_t kTokens = 30;

TEST(QoSNoAllocation, PlacementAndRebuildDoNotAllocate) {
    EPollThread loop{"main", 5, false};
    BondingTunnel tunnel{&loop};
    tunnel.now = uint64_t(1) << 62;
    PacketCache cache;
    ASSERT_TRUE(cache.resize(kFlows * kFragmentsPerFlow * 8));  // nothing is acknowledged
    std::vector<Sent> sent;
    sent.reserve(4096);
    std::vector<BondingChannel*> connected;
    for (int i = 0; i < kChannels; ++i) {
        BondingChannel& c = *tunnel.addChannel("eth" + std::to_string(i));
        c.state = kChannelConnected;
        c.stats()->currentLatency = 10000u * uint64_t(i + 1);
        c.dataTransport = std::make_unique<RecordingTransport>(c, sent);
        connected.push_back(&c);
    }
    BondingQoSGroup& group = tunnel.ipQoSGroup;
    std::vector<std::unique_ptr<QueueFlow>> flows;
    for (uint16_t i = 0; i < kFlows; ++i)
        flows.push_back(std::make_unique<QueueFlow>(i, group, tunnel, cache));
    group.setChannels(connected);

    struct Policy {
        bool distribute;
        bool balancer;
        uint32_t duplication;
    };
    const Policy policies[] = {
        {false, false, 0}, {true, false, 0}, {true, false, 1}, {false, true, 0}};
    int counted = 0;
    for (const Policy& p : policies) {
        // Queueing is the flows' business, outside the count.
        for (auto& flow : flows)
            flow->queue(kFragmentsPerFlow - flow->unsent());
        const size_t sentBefore = sent.size();
        const long before = allocations.load();
        group.distributePackets = p.distribute;
        group.loadBalancer = p.balancer;
        group.duplication = p.duplication;
        group.setChannels(connected);
        // The tokens run out part way: refusals and take-backs happen too.
        for (BondingChannel* c : connected)
            c->sendTokens = kTokens;
        tunnel.sendBudget = kFlows * kFragmentsPerFlow;
        EXPECT_FALSE(group.sendFragments(kFlows * kFragmentsPerFlow));
        counted += allocations.load() - before;
        EXPECT_GT(sent.size(), sentBefore);
    }
    EXPECT_EQ(counted, 0);
}

}  // namespace
