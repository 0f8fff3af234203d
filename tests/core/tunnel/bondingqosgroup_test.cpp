// The QoS groups: the ordered, filtered channel list and the placement of the flows' fragments on
// real channels whose send tokens decide what they take.
#include "tunnel/bondingqosgroup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "channel/bondingchannel.h"
#include "eventloop/epollthread.h"
#include "log_capture.h"
#include "qos_test_parts.h"
#include "tunnel/bondingtunnel.h"

namespace {

// Latencies here are in microseconds, so 10 * kMs is 10 ms; maximumLatency alone is in
// milliseconds.
constexpr uint64_t kMs = 1000;
// A quarter of the uint64_t range: late enough for a first report to be due, with room to add an
// interval without wrapping.
constexpr uint64_t kFarFuture = uint64_t(1) << 62;
constexpr size_t kSentRoom = 1000;

// The cases fill this by position, so the order of the fields matters: {0, 20 * kMs, 0, 250, 1000,
// 1.5f} is priority 0, 20 ms, no loss over the minute, packet limit 250, at most 1000 ms and a
// last-second loss of 1.5.
struct ChannelSpec {
    int32_t priority = 0;
    uint64_t latencyUs = 10 * kMs;
    float lossLastMinute = 0;
    int32_t packetLimit = 250;
    uint32_t maximumLatency = 1000;  // ms
    float lossLastSecond = 0;
};

struct QoS : ::testing::Test {
    void SetUp() override {
        ASSERT_TRUE(cache.resize(1024));
        sent.reserve(kSentRoom);
        // One budget serves a whole test, loops over cases included. The largest loop sends 2 +
        // 100 + 400 fragments, which still fits.
        tunnel.sendBudget = 1000;
        tunnel.now = kFarFuture;
    }

    // A connected channel with `tokens` send tokens, as index channels.size().
    BondingChannel& channel(const ChannelSpec& spec, int32_t tokens = 100) {
        // The name uses the count before the channel joins, so the first is eth0, and the
        // numbering restarts after a test clears tunnel.channels.
        BondingChannel& c = *tunnel.addChannel("eth" + std::to_string(tunnel.channels.size()));
        c.state = kChannelConnected;
        c.sendTokens = tokens;
        c.priority = spec.priority;
        c.stats()->currentLatency = spec.latencyUs;
        c.lossLastMinute = spec.lossLastMinute;
        c.packetLimit = spec.packetLimit;
        c.maximumLatency = spec.maximumLatency;
        c.lossLastSecond = spec.lossLastSecond;
        c.dataTransport = std::make_unique<RecordingTransport>(c, sent);
        return c;
    }
    void channels(const std::vector<ChannelSpec>& specs) {
        for (const ChannelSpec& spec : specs)
            channel(spec);
        useChannels();
    }
    // Separate from channels() so that a test can give each channel its own tokens and then hand
    // over the finished list once.
    void useChannels() {
        std::vector<BondingChannel*> connected;
        for (const auto& c : tunnel.channels)
            connected.push_back(c.get());
        group.setChannels(connected);
    }
    std::vector<uint32_t> order() const {
        std::vector<uint32_t> indices;
        for (const BondingChannel* c : group.channels())
            indices.push_back(c->index);
        return indices;
    }
    // Queuing at least one fragment is enough for the group to serve the flow; a flow made with 0
    // fragments is not listed. The flow lives behind a unique_ptr, so the returned reference
    // survives growth of the vector.
    QueueFlow& flow(uint16_t index, int fragments) {
        flows.push_back(std::make_unique<QueueFlow>(index, group, tunnel, cache));
        flows.back()->queue(fragments);
        return *flows.back();
    }
    std::vector<uint32_t> sentChannels() const {
        std::vector<uint32_t> indices;
        for (const Sent& s : sent)
            indices.push_back(s.channel);
        return indices;
    }

    // The order of these members matters. The tunnel is built on the loop, the group is part of
    // the tunnel, and the flows come last so that they are destroyed first, while the group,
    // tunnel and cache they were given still exist.
    EPollThread loop{"main", 5, false};
    BondingTunnel tunnel{&loop};
    BondingQoSGroup& group = tunnel.ipQoSGroup;
    PacketCache cache;
    std::vector<Sent> sent;
    std::vector<std::unique_ptr<QueueFlow>> flows;
};

TEST_F(QoS, ChannelsAreOrderedByPriorityThenScore) {
    struct Case {
        const char* what;
        std::vector<ChannelSpec> channels;
        std::vector<uint32_t> order;
    };
    // In the first case index 2 leads despite its 80 ms because its priority is higher; 20 ms then
    // beats 30 ms. In the third, indices 1 and 2 have equal latency, so the packet limit alone
    // separates them.
    const Case cases[] = {
        {"priority first, then latency", {{1, 30 * kMs}, {1, 20 * kMs}, {2, 80 * kMs}}, {2, 1, 0}},
        {"50 % loss over the minute weighs 50 us", {{0, 25 * kMs}, {0, 20 * kMs, 0.5f}}, {1, 0}},
        {"a high packet limit earns a bonus",
         {{0, 10 * kMs + 10}, {0, 10 * kMs, 0, 250}, {0, 10 * kMs, 0, 1000}},
         {2, 1, 0}},
        // A score below zero is still the best, not wrapped round to the worst.
        {"fast channel with a high limit", {{0, 2 * kMs}, {0, 500, 0, 50000}}, {1, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // This destroys the channels the group still lists from the case before, so the new list
        // must be set before the group is used again.
        tunnel.channels.clear();
        channels(c.channels);
        EXPECT_EQ(order(), c.order);
    }
}

TEST_F(QoS, RebuildLeavesOutUnusableChannelsButAlwaysKeepsOne) {
    struct Case {
        const char* what;
        std::vector<ChannelSpec> channels;
        uint32_t maxLatencyOffset;
        uint32_t maxConcurrentChannels;
        std::vector<uint32_t> order;
    };
    // 90 ms against a limit of 50 ms, so this channel is over its limit wherever it appears.
    const ChannelSpec slow{0, 90 * kMs, 0, 250, 50};
    // An offset or channel count of 0 sets no limit. With an offset of 10 ms and a fastest channel
    // of 20 ms the bound is 30 ms and includes it: index 2 stays, index 0 at 40 ms goes.
    const Case cases[] = {
        {"two over their latency limit", {slow, {0, 20 * kMs}, slow}, 0, 0, {1}},
        {"all over it: the best stays", {slow, {0, 70 * kMs, 0, 250, 50}, slow}, 0, 0, {1}},
        {"loss of the last second over its limit",
         {{0, 10 * kMs}, {0, 20 * kMs, 0, 250, 1000, 1.5f}},
         0,
         0,
         {0}},
        {"latency offset from the fastest",
         {{0, 40 * kMs}, {0, 20 * kMs}, {0, 30 * kMs}},
         10,
         0,
         {1, 2}},
        {"the two best of four",
         {{0, 40 * kMs}, {0, 20 * kMs}, {0, 30 * kMs}, {0, 10 * kMs}},
         0,
         2,
         {3, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tunnel.channels.clear();
        // Both limits are set for each case and before channels(), because the list is filtered
        // when it is handed over and a value left from the last case would change the result.
        group.maxLatencyOffset = c.maxLatencyOffset;
        group.maxConcurrentChannels = c.maxConcurrentChannels;
        channels(c.channels);
        EXPECT_EQ(order(), c.order);
    }
    tunnel.channels.clear();
    // The promise to keep one channel needs a channel to keep: an empty input gives an empty list.
    group.setChannels({});
    EXPECT_TRUE(group.channels().empty());
}

TEST_F(QoS, SequentialPlacementStartsOnTheBestChannelInEveryCall) {
    group.distributePackets = false;
    // The slower channel is added first, so that starting on the best one cannot be mistaken for
    // starting at index 0.
    channel({0, 12 * kMs}, 10);
    BondingChannel& best = channel({0, 10 * kMs}, 2);
    useChannels();
    QueueFlow& f = flow(3, 6);
    // True means the asked number was placed and fragments are still waiting. The best channel's
    // two tokens go first, then index 0 takes the other two.
    EXPECT_TRUE(group.sendFragments(4));
    EXPECT_EQ(sentChannels(), (std::vector<uint32_t>{1, 1, 0, 0}));
    // With a token again, index 1 gets the next fragment although the last call ended on index 0.
    best.sendTokens = 1;
    EXPECT_FALSE(group.sendFragments(2));  // the last fragment empties the list
    EXPECT_EQ(sentChannels(), (std::vector<uint32_t>{1, 1, 0, 0, 1, 0}));
    for (uint32_t i = 0; i < sent.size(); ++i)
        EXPECT_EQ(sent[i].fragment, i);
    EXPECT_EQ(f.unsent(), 0);
    EXPECT_FALSE(f.inGroup());
}

TEST_F(QoS, DistributedPlacementTakesTheChannelsInTurnAndTheFlowsInTurn) {
    // Within each other's jitter allowance: all are in time for any flow.
    channels({{0, 10 * kMs}, {0, 11 * kMs}, {0, 12 * kMs}});
    flow(1, 3);
    flow(2, 3);
    EXPECT_FALSE(group.sendFragments(10));  // the flows ran dry after six
    // The turn starts one past the head of the list. Fragment i goes to channel (i + 1) % 3 while
    // the flows alternate, so flow 1 uses channels 1, 0 and 2.
    EXPECT_EQ(sentChannels(), (std::vector<uint32_t>{1, 2, 0, 1, 2, 0}));
    std::vector<uint16_t> flowOrder;
    for (const Sent& s : sent)
        flowOrder.push_back(s.flow);
    EXPECT_EQ(flowOrder, (std::vector<uint16_t>{1, 2, 1, 2, 1, 2}));
    EXPECT_EQ(group.activeCount(), 0u);
}

// 10 000 packets/s on the fast channel cover 30 ms of extra one-way delay with 300 fragments: the
// slow channel takes a flow's fragment only while that many more wait behind it.
TEST_F(QoS, SlowerChannelTakesOnlyWhatTheFasterOnesCannotDeliverInTime) {
    struct Case {
        const char* what;
        int fragments;
        int32_t queuedTotal;
        size_t onSlow;
        int32_t unsentAfter;
    };
    // The 60 ms difference in latency counts half, 30 ms, as one-way delay. The fast channel's two
    // tokens leave 398 of 400 fragments; the slow one takes 98 and stops when 300 are left. Of
    // five fragments it takes none.
    const Case cases[] = {
        {"a short flow waits for the fast channel", 5, 0, 0, 3},
        {"a long flow sends its excess over the slow one", 400, 0, 98, 300},
        {"the queue at its drop bound: the slow one takes all", 400, 256, 398, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tunnel.channels.clear();
        sent.clear();
        flows.clear();
        channel({0, 10 * kMs, 0, 10000}, 2);
        channel({0, 70 * kMs, 0, 10000}, 1000);
        useChannels();
        tunnel.queuedTotal = c.queuedTotal;
        QueueFlow& f = flow(1, c.fragments);
        group.sendFragments(1000);
        const std::vector<uint32_t> where = sentChannels();
        EXPECT_EQ(size_t(std::count(where.begin(), where.end(), 1u)), c.onSlow);
        EXPECT_EQ(f.unsent(), c.unsentAfter);
        // Nothing skipped or sent twice: the fragments left in order.
        for (uint32_t i = 0; i < sent.size(); ++i)
            EXPECT_EQ(sent[i].fragment, i);
        // The flows go before the next case clears the channels, so they are taken down while
        // those channels exist.
        flows.clear();
    }
}

// A flow the slow channel cannot serve in time holds back only itself.
TEST_F(QoS, FlowTooShortForTheSlowChannelLetsTheOthersUseIt) {
    channel({0, 10 * kMs, 0, 10000}, 0);
    channel({0, 70 * kMs, 0, 10000}, 1000);
    useChannels();
    QueueFlow& shortFlow = flow(1, 2);
    // With the fast channel out of tokens, 310 - 300 = 10 fragments may take the slow one.
    QueueFlow& longFlow = flow(2, 310);
    group.sendFragments(1000);
    EXPECT_EQ(shortFlow.unsent(), 2);
    EXPECT_TRUE(shortFlow.inGroup());
    EXPECT_EQ(longFlow.unsent(), 300);
    for (const Sent& s : sent) {
        EXPECT_EQ(s.flow, 2);
        EXPECT_EQ(s.channel, 1u);
    }
}

TEST_F(QoS, LoadBalancerKeepsEveryFlowOnItsChannel) {
    // Set before the list is built: the order is then by index, although the latencies here would
    // give the reverse.
    group.loadBalancer = true;
    channels({{0, 30 * kMs}, {0, 20 * kMs}, {0, 10 * kMs}});
    EXPECT_EQ(order(), (std::vector<uint32_t>{0, 1, 2}));
    // 5 % 3 = 2 and 7 % 3 = 1, so the two flows stay on different channels.
    flow(5, 3);
    flow(7, 3);
    EXPECT_FALSE(group.sendFragments(10));
    ASSERT_EQ(sent.size(), 6u);
    for (const Sent& s : sent)
        EXPECT_EQ(s.channel, s.flow % 3u) << "flow " << s.flow;
}

// A flow whose channel refuses is taken back; the others still get their turns.
TEST_F(QoS, LoadBalancerRefusalHoldsBackOnlyThatFlow) {
    group.loadBalancer = true;
    // Flow 2 maps to this channel (2 % 2 = 0), flow 1 to the next one, which has no tokens.
    channel({}, 100);
    channel({}, 0);
    useChannels();
    QueueFlow& refused = flow(1, 2);
    QueueFlow& taken = flow(2, 2);
    // Refused, sent, then refused again at the same place: the call ends.
    EXPECT_FALSE(group.sendFragments(10));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].flow, 2);
    EXPECT_EQ(taken.unsent(), 1);
    EXPECT_EQ(refused.unsent(), 2);
    EXPECT_TRUE(refused.inGroup());
    // The refused fragment was put back, so the flow's position has not moved and no number is
    // skipped.
    EXPECT_EQ(refused.sender().nextToSend(), 0u);
}

TEST_F(QoS, DuplicatesGoWhereTheOriginalWentWhileThatChannelTakesThem) {
    // Copies in addition to the original: two fragments make four packets.
    group.duplication = 1;
    channels({{0, 10 * kMs}, {0, 12 * kMs}});
    flow(1, 2);
    EXPECT_FALSE(group.sendFragments(2));
    EXPECT_EQ(sentChannels(), (std::vector<uint32_t>{1, 1, 0, 0}));

    // A full channel passes the copies on, once round the list.
    sent.clear();
    // Four packets are wanted but three tokens exist. Index 1 takes the original and one copy,
    // index 0 one copy, and the last copy is dropped.
    group.duplication = 3;
    tunnel.channels[1]->sendTokens = 2;
    tunnel.channels[0]->sendTokens = 1;
    flow(2, 1);
    EXPECT_FALSE(group.sendFragments(1));
    EXPECT_EQ(sentChannels(), (std::vector<uint32_t>{1, 1, 0}));
}

TEST_F(QoS, FragmentNoChannelTakesIsTakenBackAndSentLater) {
    channel({}, 0);
    channel({}, 0);
    useChannels();
    QueueFlow& f = flow(4, 1);
    EXPECT_FALSE(group.sendFragments(5));
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(f.unsent(), 1);
    EXPECT_TRUE(f.inGroup());
    EXPECT_EQ(tunnel.sendBudget, 999);  // the failed turn used budget too

    // The fragment that was taken back must go out now under its old number, 0.
    tunnel.channels[1]->sendTokens = 1;
    EXPECT_FALSE(group.sendFragments(5));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].fragment, 0u);
    EXPECT_EQ(f.unsent(), 0);
}

TEST_F(QoS, CallsEndEarlyWithoutFlowsChannelsOrBudget) {
    EXPECT_FALSE(group.sendFragments(1));  // neither
    QueueFlow& f = flow(1, 5);
    EXPECT_FALSE(group.sendFragments(1));  // no channel
    // One channel with default values, not an empty list.
    channels({{}});
    // Asking for nothing counts as done, so the result is true although flows and channels are
    // present.
    EXPECT_TRUE(group.sendFragments(0));
    tunnel.sendBudget = 0;
    EXPECT_FALSE(group.sendFragments(1));
    EXPECT_EQ(f.unsent(), 5);
    // Budget 2 ends a call for 4 after two fragments, and false reports the shortfall.
    tunnel.sendBudget = 2;
    EXPECT_FALSE(group.sendFragments(4));
    EXPECT_EQ(sent.size(), 2u);
    EXPECT_EQ(tunnel.sendBudget, 0);
}

TEST_F(QoS, ListedFlowWithoutFragmentsIsADesyncThatAsksForARestart) {
    channels({{}});
    QueueFlow& f = flow(1, 0);
    // An empty flow does not list itself, so the test forces the mismatch by hand, and must undo
    // it with remove() before the flow is destroyed.
    group.add(&f);
    LogCapture log;
    EXPECT_FALSE(group.sendFragments(1));
    EXPECT_TRUE(tunnel.errors.takeRestart());
    const auto report = tunnel.errors.takeReport(kFarFuture);
    ASSERT_TRUE(report.has_value());
    EXPECT_NE(report->find("Flow desync, could not get next fragment"), std::string::npos);
    group.remove(&f);
}

TEST_F(QoS, FlowStateMismatchesGoToTheTunnelsErrorList) {
    // The group passes the message on as type 4, and the second argument becomes the restart
    // request.
    group.reportError("State mismatch", true);
    EXPECT_TRUE(tunnel.errors.takeRestart());
    const auto report = tunnel.errors.takeReport(kFarFuture);
    ASSERT_TRUE(report.has_value());
    EXPECT_NE(report->find("\"type\":4"), std::string::npos) << *report;
}

}  // namespace
