// The sending side of a packet flow: records cut into fragments, the room rule, hand-out to the
// group, acknowledgement and release.
#include "tunnel/packetflow.h"

#include <gtest/gtest.h>

#include <memory>
#include <numeric>
#include <vector>

#include "log_capture.h"
#include "recording_flow.h"
#include "tunnel/flowgroup.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Each byte is its own offset modulo 256, so the bytes of a fragment show where in the stream it
// was cut.
Bytes counting_bytes(size_t n) {
    Bytes b(n);
    std::iota(b.begin(), b.end(), uint8_t{0});
    return b;
}

// Flows draw their buffers from this cache and give them back when destroyed. Tests keep their
// flows as locals, which end before these members do.
struct Sender : ::testing::Test {
    void SetUp() override { ASSERT_TRUE(cache.resize(1000)); }

    // The default limit of 12000 is above the 1000 buffers in the cache, so unless a test passes
    // its own limit the cache runs out first.
    std::unique_ptr<RecordingFlow> make_flow(uint32_t fragmentSize, uint32_t queueLength = 12000) {
        return std::make_unique<RecordingFlow>(group, tunnel, cache, fragmentSize, queueLength);
    }
    // Writes packets of `length` bytes until one is refused; returns how many went in.
    static int fill(PacketFlow& flow, size_t length) {
        const Bytes packet = counting_bytes(length);
        int written = 0;
        while (flow.writePacket(packet.data(), packet.size(), 0))
            ++written;
        return written;
    }
    // Hands out the next `count` fragments, as the group does.
    static void hand_out(Flow& flow, int count) {
        // A failed ASSERT leaves this helper only; the calling test goes on.
        for (int i = 0; i < count; ++i)
            ASSERT_TRUE(flow.nextFragment());
    }

    PacketCache cache;
    FlowGroup group;
    ErrorRecordingTunnel tunnel;
};

TEST_F(Sender, RecordIsCutIntoFullFragmentsAndTheRestWaitsForTheFlush) {
    auto flow = make_flow(1400);
    const Bytes packet = counting_bytes(1504);
    ASSERT_TRUE(flow->writePacket(packet.data(), packet.size(), 0x1234));
    EXPECT_EQ(flow->sender().next(), 1u);
    // The record is 1504 bytes plus a 4-byte head, 1508 in all: one full fragment of 1400 and 108
    // bytes left over.
    EXPECT_EQ(flow->partialFill(), 108u);
    EXPECT_TRUE(flow->inGroup());
    EXPECT_EQ(group.activeCount(), 1u);

    std::optional<FragmentView> first = flow->nextFragment();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->number, 0u);
    ASSERT_EQ(first->length, 1400);
    // The head is little-endian: length 1504 is 0x05e0 and gives e0 05, tag 0x1234 gives 34 12.
    EXPECT_EQ(Bytes(first->data, first->data + 4), (Bytes{0xe0, 0x05, 0x34, 0x12}));
    EXPECT_EQ(Bytes(first->data + 4, first->data + 1400),
              Bytes(packet.begin(), packet.begin() + 1396));
    EXPECT_FALSE(flow->inGroup());  // its only fragment is out

    // The flush turns the 108 leftover bytes into a fragment of their own, with the next number.
    flow->flush();
    EXPECT_EQ(flow->partialFill(), 0u);
    std::optional<FragmentView> rest = flow->nextFragment();
    ASSERT_TRUE(rest);
    EXPECT_EQ(rest->number, 1u);
    EXPECT_EQ(Bytes(rest->data, rest->data + rest->length),
              Bytes(packet.begin() + 1396, packet.end()));
    EXPECT_FALSE(flow->nextFragment());
    EXPECT_EQ(group.activeCount(), 0u);
}

TEST_F(Sender, FragmentSizeOutsideOneTo1400Means1400) {
    const std::pair<uint32_t, uint16_t> cases[] = {{0, 1400},    {2000, 1400}, {70000, 1400},
                                                   {1200, 1200}, {1400, 1400}, {1, 1}};
    for (auto [setting, size] : cases)
        EXPECT_EQ(make_flow(setting)->fragmentSize(), size) << setting;
}

TEST_F(Sender, RecordThatFillsThePartialFragmentQueuesItAtOnce) {
    auto flow = make_flow(100);
    // 46 bytes and the 4-byte head make 50, so two records fill a fragment of 100 exactly and no
    // flush is needed.
    const Bytes packet = counting_bytes(46);
    ASSERT_TRUE(flow->writePacket(packet.data(), packet.size(), 0));
    EXPECT_EQ(flow->sender().next(), 0u);
    EXPECT_EQ(flow->partialFill(), 50u);
    EXPECT_TRUE(flow->inGroup());  // the group's flush sends the partial fragment
    ASSERT_TRUE(flow->writePacket(packet.data(), packet.size(), 0));
    EXPECT_EQ(flow->sender().next(), 1u);
    EXPECT_EQ(flow->partialFill(), 0u);
}

// Room for a record's full fragments plus two, counted against the backlog limit and the cache.
TEST_F(Sender, WithoutRoomNothingIsWritten) {
    {
        // The enclosing block destroys this flow before the cache is drained below, so its buffers
        // are back by then.
        auto flow = make_flow(100, 10);
        // A 96-byte packet with its head is one full fragment and needs 1 + 2 places. With 7
        // queued, 3 of 10 are free and the eighth goes in; with 8 queued, 2 are free and the ninth
        // is refused.
        EXPECT_EQ(fill(*flow, 96), 8);  // one fragment each, two kept free
        EXPECT_EQ(flow->sender().next(), 8u);
        EXPECT_FALSE(flow->hasRoom(100));
        // 99 bytes complete no fragment, so only the two spare places are needed, and 2 are free.
        EXPECT_TRUE(flow->hasRoom(99));  // would stay in the partial fragment
        EXPECT_EQ(flow->partialFill(), 0u);
    }
    std::vector<FragmentBuffer*> held;
    while (cache.available() > 5)
        held.push_back(cache.take());
    auto flow = make_flow(100);
    LogCapture log;
    // The first record puts 250 bytes in the stream: two fragments and 50 bytes over. A second
    // would complete three, 50 + 250 = 300, and need 3 + 2 buffers where at most 3 are left.
    EXPECT_EQ(fill(*flow, 246), 1);  // two and a half fragments: 2 + 2 <= 5 once only
    EXPECT_EQ(flow->sender().next(), 2u);
    EXPECT_EQ(flow->partialFill(), 50u);
    // Lack of room is an ordinary refusal and leaves no log line, unlike a length that can never
    // fit.
    EXPECT_TRUE(log.lines().empty());
    // These buffers were taken straight from the cache, so no flow will return them.
    for (FragmentBuffer* b : held)
        cache.giveBack(b);
}

TEST_F(Sender, RecordLengthsTheReceiverWouldRefuseAreNotWritten) {
    auto flow = make_flow(1400);
    const Bytes packet = counting_bytes(1519);
    LogCapture log;
    // A receiver takes a head with length 0 or above 1518 for a broken stream and stops, so such a
    // record must not reach it.
    EXPECT_FALSE(flow->writePacket(packet.data(), 0, 0));
    EXPECT_FALSE(flow->writePacket(packet.data(), 1519, 0));
    EXPECT_TRUE(log.contains("Packet of 1519 bytes does not fit a flow record of 1 to 1518 bytes"));
    EXPECT_EQ(flow->partialFill(), 0u);
    EXPECT_FALSE(flow->inGroup());
    // The refused calls left nothing behind, so the longest allowed packet still goes in.
    EXPECT_TRUE(flow->writePacket(packet.data(), 1518, 0));
}

TEST_F(Sender, AcknowledgedFragmentsAtTheFrontGoBackToTheCache) {
    struct Case {
        const char* what;
        uint32_t queued;
        int sent;
        std::vector<uint32_t> acknowledged;
        // Number of the first fragment the sender must still hold after release().
        uint32_t baseAfter;
    };
    const std::vector<uint32_t> zeroToNine{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    std::vector<uint32_t> zeroToEleven = zeroToNine;
    zeroToEleven.insert(zeroToEleven.end(), {10, 11});
    // Release stops at the first unacknowledged fragment. With 1, 2 and 3 acknowledged but 0
    // missing, the base stays at 0 and all twelve buffers stay in use. Numbers 12 and 40 lie past
    // the last queued one, 11, and must change nothing.
    const Case cases[] = {
        {"ten of twelve", 12, 12, zeroToNine, 10},
        {"all twelve", 12, 12, zeroToEleven, 12},
        {"all sent, three unsent behind", 15, 12, zeroToEleven, 12},
        {"a gap at the front", 12, 12, {1, 2, 3}, 0},
        {"outside the backlog", 12, 12, {12, 40}, 0},
    };
    for (const Case& c : cases) {
        auto flow = make_flow(100);
        const Bytes stream = counting_bytes(100 * c.queued);
        // A stream write adds no record head, so 100 bytes per fragment give exactly c.queued full
        // fragments.
        ASSERT_EQ(flow->writeStream(stream.data(), stream.size(), false), stream.size());
        hand_out(*flow, c.sent);
        for (uint32_t n : c.acknowledged)
            flow->sender().acknowledge(n);
        // acknowledge() alone moves nothing; the base advances and buffers return here.
        flow->sender().release();
        EXPECT_EQ(flow->sender().backlog().base(), c.baseAfter) << c.what;
        // The flow of the previous case is gone by now, so the count belongs to this one: 15
        // queued with base 12 leaves 3.
        EXPECT_EQ(cache.inUse(), c.queued - c.baseAfter) << c.what;
    }
    EXPECT_EQ(cache.inUse(), 0u);  // a destroyed flow gives back the rest
}

TEST_F(Sender, ResendLookupFindsOnlyHeldUnacknowledgedFragments) {
    auto flow = make_flow(100);
    const Bytes stream = counting_bytes(300);
    flow->writeStream(stream.data(), stream.size(), false);
    hand_out(*flow, 3);
    FlowSender& sender = flow->sender();
    sender.acknowledge(0);
    sender.acknowledge(2);
    // Moves past 0 and stops at 1, so 2 stays held although it is acknowledged.
    sender.release();
    EXPECT_FALSE(sender.getFragment(0));  // released
    EXPECT_EQ(sender.backlog().state(), BacklogState::kOutside);
    std::optional<FragmentView> one = sender.getFragment(1);
    ASSERT_TRUE(one);
    // Fragment 1 starts at stream byte 100, and each byte holds its own offset.
    EXPECT_EQ(one->data[0], 100);
    EXPECT_FALSE(sender.getFragment(2));  // acknowledged, still held behind 1
    EXPECT_FALSE(sender.getFragment(3));
    EXPECT_EQ(sender.lastAcknowledged(), 2u);
}

TEST_F(Sender, UndoSendTakesBackOnlyTheFragmentJustHandedOut) {
    auto flow = make_flow(100);
    const Bytes stream = counting_bytes(200);
    flow->writeStream(stream.data(), stream.size(), false);
    hand_out(*flow, 2);
    EXPECT_FALSE(flow->inGroup());
    // Fragment 0 is not the latest one out, and 2 was never handed out; neither may be taken back.
    EXPECT_FALSE(flow->undoSend(0));
    EXPECT_FALSE(flow->undoSend(2));
    EXPECT_TRUE(flow->undoSend(1));
    EXPECT_FALSE(flow->undoSend(1));
    EXPECT_EQ(flow->unsent(), 1);
    // With a fragment to send again, the flow has to rejoin the group, which it left when the last
    // one went out.
    EXPECT_TRUE(flow->inGroup());
    EXPECT_EQ(group.activeCount(), 1u);
    std::optional<FragmentView> again = flow->nextFragment();
    ASSERT_TRUE(again);
    // The number is reused, so taking a fragment back leaves no gap for the receiver to wait on.
    EXPECT_EQ(again->number, 1u);
}

TEST_F(Sender, FlowsLeaveTheActiveListWhenDrainedOrDestroyed) {
    auto a = make_flow(100);
    auto b = make_flow(100);
    const Bytes stream = counting_bytes(100);
    a->writeStream(stream.data(), stream.size(), false);
    b->writeStream(stream.data(), stream.size(), false);
    ASSERT_EQ(group.activeCount(), 2u);
    EXPECT_EQ(group.activeAt(0), a.get());
    hand_out(*a, 1);
    ASSERT_EQ(group.activeCount(), 1u);
    EXPECT_EQ(group.activeAt(0), b.get());
    // Flow b still has a fragment to send, so its destruction must take it off the list; otherwise
    // the group would keep a pointer to a dead flow.
    b.reset();
    EXPECT_EQ(group.activeCount(), 0u);
}

}  // namespace
