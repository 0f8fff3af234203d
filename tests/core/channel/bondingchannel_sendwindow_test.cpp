// The send window: numbering, acknowledgements and their latency samples, the loss sweep, the
// receive path and both acknowledgement forms.
#include <arpa/inet.h>

#include <algorithm>
#include <random>
#include <utility>
#include <vector>

#include "channel_fixture.h"
#include "log_capture.h"

namespace {

using Slot = SentPacketSlot;
using SendWindow = ChannelFixture;

// Combines single bytes, so the pointer needs no alignment and the host's byte order doesn't
// matter. The tests use it for counts and packet numbers, which travel high byte first, unlike the
// type field that le32 reads.
uint16_t be16(const uint8_t* at) {
    return uint16_t(at[0] << 8 | at[1]);
}
// Each byte is widened to uint32_t before its shift; a promoted int shifted by 24 would reach the
// sign bit for a byte of 0x80 or more.
uint32_t le32(const uint8_t* at) {
    return uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24;
}

// Walks through three reasons for a refusal: no tokens, a flow packet on a stalled channel, and a
// transport that doesn't take the packet. After each one sendCounter must stand where the last
// successful send left it, since the next packet takes its number and slot from there.
TEST_F(SendWindow, RefusalsLeaveTheTableAlone) {
    channel->sendTokens = 0;
    EXPECT_FALSE(send(1, 7, false));
    EXPECT_TRUE(send(DataPacketHeader::kNoFlow, 0, true));  // a forced ping
    EXPECT_EQ(channel->sendTokens, -1);
    EXPECT_EQ(channel->sendCounter, 1u);

    // With tokens in hand the channel state alone decides. Forcing gets past an empty token count,
    // as the ping above shows, but not past a stalled channel.
    channel->sendTokens = 5;
    channel->state = kChannelStalled;
    EXPECT_FALSE(send(1, 8, true));  // flow packets only while connected
    EXPECT_TRUE(send(DataPacketHeader::kNoFlow, 0, false));
    channel->state = kChannelConnected;

    // A refusal by the transport drops the remaining tokens to 0 instead of taking one, so
    // unforced sends stop as well. Number 2 wasn't used: its slot stays free, and inTransit still
    // counts the two packets sent before.
    transport->accept = false;
    EXPECT_FALSE(send(1, 9, true));
    EXPECT_EQ(channel->sendTokens, 0);
    EXPECT_EQ(channel->sendCounter, 2u);
    EXPECT_EQ(channel->packetTable[2].state, Slot::kFree);
    EXPECT_EQ(channel->stats()->inTransit, 2);
}

// Checks what one send leaves behind: the header handed to the transport, the slot that a later
// acknowledgement or sweep depends on, and the clocks. The clocks are compared with tunnel.now, so
// time is advanced before each send to tell a fresh value from an old one.
TEST_F(SendWindow, SendingRecordsThePacket) {
    channel->lastAckTime = 0;
    advance(10);
    ASSERT_TRUE(send(3, 77));
    EXPECT_EQ(transport->last.sequence, 0);
    EXPECT_EQ(transport->last.flowIndex, 3);
    EXPECT_EQ(transport->last.fragment, 77u);
    EXPECT_EQ(transport->lastCounter, 0u);
    const Slot& slot = channel->packetTable[0];
    EXPECT_EQ(slot.state, Slot::kInFlight);
    EXPECT_EQ(slot.flow, 3);
    EXPECT_EQ(slot.fragment, 77u);
    EXPECT_EQ(slot.sentAt, tunnel.now);
    EXPECT_EQ(tunnel.sentBytes, 64u);
    EXPECT_EQ(channel->sendTokens, 99);
    EXPECT_EQ(channel->stats()->total.sent, 1u);
    EXPECT_EQ(channel->lastAckTime, tunnel.now);  // the acknowledgement clock starts
    EXPECT_EQ(channel->lastDataSendTime, tunnel.now);

    // A packet without a flow moves lastSendTime but not lastDataSendTime. Packet 0 is still
    // unacknowledged, so lastAckTime also keeps the time of the first send, 10 µs earlier.
    advance(10);
    ASSERT_TRUE(send(DataPacketHeader::kNoFlow, 0));
    EXPECT_EQ(transport->lastCounter, 1u);
    EXPECT_EQ(channel->sendKeyBlock.bytes[ChannelKeyBlock::kCounterOffset], 1);
    EXPECT_EQ(channel->lastSendTime, tunnel.now);
    EXPECT_EQ(channel->lastAckTime, tunnel.now - 10);  // only the first in flight restarts it
    EXPECT_EQ(channel->lastDataSendTime, tunnel.now - 10);
}

// In fallback mode a data packet goes out through the control connection and the transport sees
// nothing. Acceptance, the size limit and the loss of the connection are checked in that order,
// because the last step closes the connection.
TEST_F(SendWindow, TlsFallbackWritesWholeDataControlPackets) {
    connectControl();
    channel->sslFallback = true;
    const uint8_t payload[3] = {0xaa, 0xbb, 0xcc};
    channel->sendCounter = 0x1234;
    // The tail and the head move along with the counter so that the window is empty. Left at 0,
    // they would make 0x1234 packets look outstanding.
    channel->windowTail = channel->ackedHead = 0x1234;
    ASSERT_TRUE(channel->sendDataPacket(0x0102, 0x0a0b0c0d, payload, 3, true));
    const std::vector<uint8_t> bytes = drainControl();
    // The header takes 16 bytes: two leading bytes, the type 0 in four bytes, the sequence 0x1234,
    // the flow 0x0102, the payload length 3 and the fragment 0x0a0b0c0d. The three payload bytes
    // follow unchanged.
    const std::vector<uint8_t> expected = {0, 0, 3,    0,    0,    0,    0x12, 0x34, 0x01, 0x02,
                                           0, 3, 0x0a, 0x0b, 0x0c, 0x0d, 0xaa, 0xbb, 0xcc};
    EXPECT_EQ(bytes, expected);
    EXPECT_EQ(transport->packets, 0u);

    // The limit is inclusive: kUdpMaxPayload + 1 bytes are refused and logged, and one byte less
    // goes out whole behind the 16-byte header.
    LogCapture log;
    std::vector<uint8_t> big(kUdpMaxPayload + 1);
    EXPECT_FALSE(channel->sendDataPacket(1, 0, big.data(), int32_t(big.size()), true));
    EXPECT_TRUE(log.contains("packet buffer too small!"));
    big.pop_back();
    EXPECT_TRUE(channel->sendDataPacket(1, 0, big.data(), int32_t(big.size()), true));
    EXPECT_EQ(drainControl().size(), 16 + kUdpMaxPayload);

    ::close(peer);
    peer = -1;
    channel->controlConnection->close();
    channel->state = kChannelConnected;  // the close disconnected it; the refusal is the point
    EXPECT_FALSE(send(1, 0, true));      // no connection: refused, tokens spent
    EXPECT_EQ(channel->sendTokens, 0);
}

// Runs one acknowledgement of packet 5 against each slot state. The flag passed to
// onPacketAcknowledged tells whether it came back over this channel and may give a latency sample,
// or only reports that the packet arrived by way of another one.
TEST_F(SendWindow, AcknowledgementsBySlotState) {
    struct Case {
        const char* what;
        uint32_t before;
        bool withSample;
        uint32_t after;
        size_t flowNotices;
        uint64_t currentLatency;  // from 1000 with a 3000 µs round trip
        uint16_t ackedHead;
    };
    // A sample is averaged with the old value: (1000 + 3000) / 2 = 2000. The head moves to 6, one
    // past packet 5, just where a sample meets a packet still in flight or acknowledged elsewhere.
    // A packet already handed back still gives a sample and a notice, but its slot is freed and
    // the head stays.
    const Case cases[] = {
        {"stray", Slot::kFree, true, Slot::kFree, 0, 1000, 0},
        {"repeat", Slot::kAcked, true, Slot::kAcked, 0, 1000, 0},
        {"through another channel", Slot::kInFlight, false, Slot::kAckedElsewhere, 1, 1000, 0},
        {"with sample", Slot::kInFlight, true, Slot::kAcked, 1, 2000, 6},
        {"second notice", Slot::kAckedElsewhere, true, Slot::kAcked, 1, 2000, 6},
        {"elsewhere again", Slot::kAckedElsewhere, false, Slot::kAckedElsewhere, 0, 1000, 0},
        {"after hand-back", Slot::kHandedBack, true, Slot::kFree, 1, 2000, 0},
    };
    // The notices are collected in the tunnel, which resetState of the channel is not relied on to
    // clear, so they are emptied separately before each case.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tunnel.acknowledged.clear();
        channel->resetState();
        channel->stats()->currentLatency = 1000;
        channel->stats()->idleLatency = 900;
        // The counter at 8 puts packet 5 inside the range of numbers already sent. The slot is
        // then filled by hand as flow 2, fragment 55, sent 3000 µs ago.
        channel->sendCounter = 8;
        channel->packetTable[5] = {c.before, 2, 55, tunnel.now - 3000};
        channel->onPacketAcknowledged(5, c.withSample);
        EXPECT_EQ(channel->packetTable[5].state, c.after);
        EXPECT_EQ(tunnel.acknowledged.size(), c.flowNotices);
        EXPECT_EQ(channel->stats()->currentLatency, c.currentLatency);
        EXPECT_EQ(channel->stats()->idleLatency, 900u);  // data packets leave it alone
        EXPECT_EQ(channel->ackedHead, c.ackedHead);
    }
}

// Packets 0..9 in flight; 5 is acknowledged: 0..4 were overtaken.
struct LossSweep : ChannelFixture {
    // All ten packets leave at the same moment, so they share one age in the tests below. Fragment
    // 100 + i belongs to sequence i, which lets a resend be traced back to its slot. The latency
    // of 5000 is (0 + 10000) / 2.
    void SetUp() override {
        channel->stats()->idleLatency = 10000;
        for (uint32_t i = 0; i < 10; ++i)
            ASSERT_TRUE(send(1, 100 + i));
        advance(10000);
        channel->onPacketAcknowledged(5, true);  // rtt 10000: current latency 5000
        ASSERT_EQ(channel->ackedHead, 6);
    }
};

// Packets 0 to 4 may be resent on any channel, this one included, hence the null exclusion.
// Packets 6 to 9 are just as old but nothing later has been acknowledged, so they stay and make up
// the 4 in transit.
TEST_F(LossSweep, OvertakenPacketsAreLostAfterLatencyAndDelay) {
    channel->sweepSendWindow();  // age 10000 µs reached 5000 + 5000: lost
    ASSERT_EQ(tunnel.resends.size(), 5u);
    for (uint32_t i = 0; i < 5; ++i) {
        EXPECT_EQ(tunnel.resends[i].fragment, 100 + i);
        EXPECT_EQ(tunnel.resends[i].excluded, nullptr);
        EXPECT_EQ(channel->packetTable[i].state, Slot::kHandedBack);
    }
    EXPECT_EQ(channel->windowTail, 6);  // 5 was retired as acknowledged
    EXPECT_EQ(channel->stats()->total.sentLost, 5u);
    EXPECT_EQ(channel->stats()->total.sentAcked, 1u);
    EXPECT_EQ(channel->stats()->inTransit, 4);

    // A late acknowledgement of a handed-back packet frees its slot and feeds the latency only.
    channel->onPacketAcknowledged(2, true);
    // The late round trip is 10000 µs as well, so the average moves from 5000 to (5000 + 10000) /
    // 2 = 7500.
    EXPECT_EQ(channel->packetTable[2].state, Slot::kFree);
    EXPECT_EQ(channel->stats()->currentLatency, 7500u);
}

// Packets sent 1 ms apart on one channel, each acknowledged after its own round trip of base +
// a pseudo-random share of the jitter (+ the spike for every spikeEvery-th), in the order the
// acknowledgements arrive, with one sweep per millisecond as the tick runs it. Overtaken packets
// whose late acknowledgement is still coming must wait for it; the one that is never
// acknowledged must be handed back, and no later than `maxWaitUs` beyond the latency.
TEST_F(SendWindow, LossWaitFollowsTheLatencyVariation) {
    struct Case {
        const char* what;
        uint64_t baseUs, jitterUs;
        uint32_t spikeEvery;
        uint64_t spikeUs;
        int lost;  // the packet never acknowledged, -1: none
        size_t handBacks;
        uint64_t maxWaitUs;  // beyond the latency at the hand-back
    };
    constexpr uint32_t kPackets = 2000;
    constexpr uint64_t kSpacingUs = 1000;
    constexpr uint64_t kMaxLossWaitUs = 100000;
    constexpr int kPings = 32;
    const Case cases[] = {
        {"steady", 20000, 0, 0, 0, -1, 0, 0},
        {"jittery", 20000, 15000, 0, 0, -1, 0, 0},
        {"steady, a real loss", 20000, 0, 0, 0, 700, 1, 5000},
        {"jittery, a real loss", 20000, 15000, 0, 0, 700, 1, kMaxLossWaitUs},
        {"spikes beyond the cap", 20000, 2000, 100, 300000, -1, kPackets / 100, kMaxLossWaitUs},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        channel->resetState();
        tunnel.resends.clear();
        // The generator is built anew with a fixed seed for each case, so every run sees the same
        // delays and a failure can be repeated.
        std::minstd_rand random(7);
        const auto roundTrip = [&] {
            return c.baseUs + (c.jitterUs == 0 ? 0 : random() % (c.jitterUs + 1));
        };
        // The connected channel's pings came first, one at a time.
        for (int ping = 0; ping < kPings; ++ping) {
            // These round trips bring the average close to the link's latency before data flows.
            // Starting from 0, a steady 20000 µs gives 10000, 15000, 17500 and so on, and the
            // first data packets would otherwise be judged by a value far too low.
            ASSERT_TRUE(send(DataPacketHeader::kNoFlow, 0));
            advance(roundTrip());
            channel->onPacketAcknowledged(uint16_t(channel->sendCounter - 1), true);
            channel->sweepSendWindow();
        }
        // The pings have used up numbers, so packet i carries sequence first + i while its
        // fragment is plain i. The acknowledgements need the former, the age calculation below the
        // latter.
        const uint16_t first = uint16_t(channel->sendCounter);
        std::vector<std::pair<uint64_t, uint16_t>> acks;  // arrival, sequence
        const uint64_t start = tunnel.now;
        for (uint32_t i = 0; i < kPackets; ++i) {
            uint64_t rtt = roundTrip();
            // Spikes fall in the middle of each group: with spikeEvery at 100 they hit packets 50,
            // 150 and so on up to 1950. That makes 20 packets, the kPackets / 100 hand-backs
            // expected.
            if (c.spikeEvery != 0 && i % c.spikeEvery == c.spikeEvery / 2)
                rtt += c.spikeUs;
            if (int(i) != c.lost)
                acks.emplace_back(start + i * kSpacingUs + rtt, uint16_t(first + i));
        }
        // With jitter a later packet can be answered first. Sorting by arrival time produces the
        // overtaking that the sweep has to tolerate.
        std::sort(acks.begin(), acks.end());
        size_t nextAck = 0;
        uint64_t worstWaitOverLimit = 0;
        // Each step is one millisecond: deliver what has arrived, send one packet, sweep, then
        // advance. Packet i therefore leaves at start + i * kSpacingUs, as the arrival times
        // assume. After the last send the steps go on until the final acknowledgement is in, so
        // stragglers are still swept.
        for (uint32_t step = 0; nextAck < acks.size(); ++step) {
            for (; nextAck < acks.size() && acks[nextAck].first <= tunnel.now; ++nextAck)
                channel->onPacketAcknowledged(acks[nextAck].second, true);
            if (step < kPackets) {
                ASSERT_TRUE(send(1, step));
            }
            const size_t before = tunnel.resends.size();
            channel->sweepSendWindow();
            for (size_t k = before; k < tunnel.resends.size(); ++k) {
                const uint64_t age = tunnel.now - (start + tunnel.resends[k].fragment * kSpacingUs);
                // One extra spacing is allowed because the sweep runs once per millisecond and can
                // notice an expired packet that much late.
                const uint64_t limit = channel->stats()->currentLatency + c.maxWaitUs + kSpacingUs;
                // The values are unsigned, so the difference is taken only when age exceeds limit;
                // otherwise it would wrap to a huge number.
                worstWaitOverLimit = std::max(worstWaitOverLimit, age > limit ? age - limit : 0);
            }
            advance(kSpacingUs);
        }
        EXPECT_EQ(tunnel.resends.size(), c.handBacks);
        if (c.lost >= 0 && !tunnel.resends.empty()) {
            EXPECT_EQ(tunnel.resends[0].fragment, uint32_t(c.lost));
        }
        EXPECT_EQ(worstWaitOverLimit, 0u);
    }
}

// On a link of a millisecond, five round trips are shorter than "retransmitDelay": a packet no
// later one has overtaken waits at least as long as an overtaken one would, and
// "maximumLatency" stays the ceiling.
TEST_F(SendWindow, PacketsNotYetOvertakenWaitAtLeastTheLossAge) {
    struct Case {
        uint32_t maximumLatencyMs;
        uint64_t ageUs;
        bool handedBack;
    };
    // At a latency of 1 ms, five round trips make 5 ms, less than the 6 ms an overtaken packet
    // would wait. An age of 5500 µs lies between the two and must not count as lost. In the last
    // case the 3 ms ceiling ends the wait earlier, at 3001 µs.
    const Case cases[] = {
        {1000, 5500, false},  // above 5 × 1 ms, below 1 ms + 5 ms
        {1000, 6001, true},
        {3, 3001, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.maximumLatencyMs << " ms, age " << c.ageUs);
        channel->resetState();
        tunnel.resends.clear();
        channel->maximumLatency = c.maximumLatencyMs;
        for (int ping = 0; ping < 32; ++ping) {
            ASSERT_TRUE(send(DataPacketHeader::kNoFlow, 0));
            advance(1000);
            channel->onPacketAcknowledged(uint16_t(channel->sendCounter - 1), true);
        }
        // The average starts below 1000 and closes half the gap with each ping; in whole
        // microseconds it may stop just short, hence the tolerance of 1.
        ASSERT_NEAR(double(channel->stats()->currentLatency), 1000.0, 1.0);
        const uint16_t first = uint16_t(channel->sendCounter);
        ASSERT_TRUE(send(1, 1));
        ASSERT_TRUE(send(1, 2));
        // Acknowledging the first packet puts the head directly before the second, which is
        // therefore not overtaken. Its total age at the sweep is 500 + (ageUs - 500) = ageUs.
        advance(500);
        channel->onPacketAcknowledged(first, true);
        advance(c.ageUs - 500);
        channel->sweepSendWindow();
        ASSERT_EQ(tunnel.resends.size(), c.handedBack ? 1u : 0u);
        if (c.handedBack) {
            EXPECT_EQ(tunnel.resends[0].fragment, 2u);
            EXPECT_EQ(tunnel.resends[0].excluded, channel.get());
        }
    }
}

// Numbers are 16 bits wide, so the distance from 40000 forward to 0 is 25536, less than half the
// space. Judged by distance alone, the old packet 0 would look newer than the head and drag it to
// 1.
TEST_F(SendWindow, LateAcknowledgementOfARetiredPacketChangesNothing) {
    channel->stats()->idleLatency = 1000;
    ASSERT_TRUE(send(1, 0));
    channel->onPacketAcknowledged(0, false);  // through another channel
    for (uint32_t i = 1; i < 40000; ++i) {
        ASSERT_TRUE(send(1, i));
        channel->onPacketAcknowledged(uint16_t(i), true);
    }
    channel->sweepSendWindow();
    ASSERT_EQ(channel->windowTail, 40000);
    const uint64_t latency = channel->stats()->currentLatency;
    // The earlier acknowledgements came without any time passing. Advancing now gives the stale
    // one a round trip of its own, so that a sample wrongly taken from it would show in
    // currentLatency.
    advance(1000);
    channel->onPacketAcknowledged(0, true);  // 40000 numbers late: more than half the space
    EXPECT_EQ(channel->ackedHead, 40000);
    EXPECT_EQ(channel->stats()->currentLatency, latency);
    // One more packet shows that the window still works: it alone is in transit, and the 40000
    // retired ones, including packet 0 acknowledged through another channel, are counted once.
    ASSERT_TRUE(send(1, 40000));
    channel->sweepSendWindow();
    EXPECT_EQ(channel->stats()->inTransit, 1);
    EXPECT_EQ(channel->stats()->total.sentAcked, 40000u);
}

// With a delay of 6 ms the loss age is 5000 + 6000 = 11000 µs. The packets are 10000 µs old and
// wait; another 1000 µs reaches the limit exactly, which is enough.
TEST_F(LossSweep, YoungerOvertakenPacketsWait) {
    channel->retransmitDelay = 6;
    channel->sweepSendWindow();
    EXPECT_TRUE(tunnel.resends.empty());
    EXPECT_EQ(channel->windowTail, 0);
    advance(1000);
    channel->sweepSendWindow();
    EXPECT_EQ(tunnel.resends.size(), 5u);
}

TEST_F(LossSweep, PacketsOlderThanTheLimitGoToOtherChannels) {
    channel->sweepSendWindow();
    tunnel.resends.clear();
    // Limit: min(1000 ms, 5000 µs × 5) = 25 ms; the packets after the acknowledged one are 10 ms
    // old.
    channel->sweepSendWindow();
    EXPECT_TRUE(tunnel.resends.empty());
    // The age becomes 10000 + 15001 = 25001 µs, one past the limit of 25000. This channel is
    // excluded from the resends, as it has shown no sign of delivering anything after packet 5.
    advance(15001);
    channel->sweepSendWindow();
    ASSERT_EQ(tunnel.resends.size(), 4u);
    EXPECT_EQ(tunnel.resends[0].fragment, 106u);
    EXPECT_EQ(tunnel.resends[0].excluded, channel.get());
    EXPECT_EQ(channel->windowTail, 10);
    // The head moves on although no acknowledgement came for 6 to 9, because the tail retires them
    // and must not pass it.
    EXPECT_EQ(channel->ackedHead, 10);
    EXPECT_EQ(channel->stats()->inTransit, 0);
}

// A packet is marked as handed back and counted as lost only once the tunnel has taken it. Until
// then it stays in flight and holds the tail at 0, so the next sweep offers the same five again
// and none is dropped or counted twice.
TEST_F(LossSweep, RefusedResendKeepsThePacketForTheNextTick) {
    tunnel.acceptResends = false;
    channel->sweepSendWindow();
    EXPECT_EQ(channel->windowTail, 0);
    EXPECT_EQ(channel->packetTable[0].state, Slot::kInFlight);
    EXPECT_EQ(channel->stats()->total.sentLost, 0u);
    tunnel.acceptResends = true;
    channel->sweepSendWindow();
    EXPECT_EQ(tunnel.resends.size(), 5u);
}

// An age of 2^39 µs, more than six days, is taken for a broken clock value. The sweep reports it
// and sets sentAt to the current time, so the packet's age starts again instead of raising the
// same error at the next tick.
TEST_F(LossSweep, ImplausibleAgeIsAnErrorNotALoss) {
    channel->sweepSendWindow();
    tunnel.resends.clear();
    advance(uint64_t(1) << 39);
    channel->sweepSendWindow();
    EXPECT_TRUE(tunnel.resends.empty());
    EXPECT_EQ(tunnel.errors.takeReport(tunnel.now),
              R"([{"message":"Internal timestamp error","repetitions":0,"type":3}])");
    EXPECT_EQ(channel->packetTable[6].sentAt, tunnel.now);
}

// Disconnecting ends the waiting: packets are handed back whatever their age. Number 7 is among
// them, since an acknowledgement through another channel doesn't move the head and 7 lies beyond
// it.
TEST_F(LossSweep, DisconnectHandsEveryPacketBackOnce) {
    channel->onPacketAcknowledged(7, false);  // acknowledged through another channel
    channel->state = kChannelDisconnected;
    channel->sweepSendWindow();
    ASSERT_EQ(tunnel.resends.size(), 9u);  // all but the acknowledged 5
    for (size_t i = 0; i < 9; ++i) {
        // Skips the acknowledged packet 5: index 4 maps to fragment 104, index 5 to 106.
        const uint32_t fragment = 100 + uint32_t(i < 5 ? i : i + 1);
        EXPECT_EQ(tunnel.resends[i].fragment, fragment);
        // Those after the newest acknowledged one are offered to the other channels only.
        EXPECT_EQ(tunnel.resends[i].excluded, i < 5 ? nullptr : channel.get());
        EXPECT_EQ(channel->packetTable[fragment - 100].state, Slot::kHandedBack);
    }
    EXPECT_EQ(channel->stats()->inTransit, 0);
    EXPECT_EQ(channel->stats()->total.sentLost, 9u);
    channel->sweepSendWindow();
    EXPECT_EQ(tunnel.resends.size(), 9u);
    EXPECT_EQ(channel->windowTail, channel->ackedHead);

    // Afterwards the window starts cleanly at the next number.
    channel->state = kChannelConnected;
    // The new packet gets number 10, where the sweep left both ends of the window, so its
    // acknowledgement moves them to 11.
    ASSERT_TRUE(send(1, 200));
    channel->onPacketAcknowledged(10, true);
    channel->sweepSendWindow();
    EXPECT_EQ(channel->windowTail, 11);
    EXPECT_EQ(channel->stats()->inTransit, 0);
}

// The refusal at packet 0 stops the sweep before anything is retired, so even the acknowledged
// packet 5 still counts among the 10 in transit.
TEST_F(LossSweep, RefusalAtDisconnectGoesOnAtTheNextSweep) {
    channel->state = kChannelDisconnected;
    tunnel.acceptResends = false;
    channel->sweepSendWindow();
    EXPECT_EQ(channel->stats()->inTransit, 10);
    tunnel.acceptResends = true;
    channel->sweepSendWindow();
    EXPECT_EQ(tunnel.resends.size(), 9u);
    EXPECT_EQ(channel->stats()->inTransit, 0);
}

// 70000 packets pass the 16-bit limit once: the last sequence is 69999 - 65536 = 4463, while the
// full counter goes on to 69999. The sweep every 100 packets retires acknowledged slots, without
// which the window would fill up and refuse to send.
TEST_F(SendWindow, NumbersWrapAndTheCountersRebuild) {
    channel->stats()->idleLatency = 1000;
    for (uint32_t i = 0; i < 70000; ++i) {
        ASSERT_TRUE(send(1, i));
        channel->onPacketAcknowledged(uint16_t(i), true);
        if (i % 100 == 0)
            channel->sweepSendWindow();
    }
    channel->sweepSendWindow();
    EXPECT_EQ(channel->sendCounter, 70000u);
    EXPECT_EQ(transport->last.sequence, uint16_t(69999));
    EXPECT_EQ(transport->lastCounter, 69999u);
    EXPECT_EQ(channel->windowTail, uint16_t(70000));
    EXPECT_EQ(channel->stats()->inTransit, 0);
    EXPECT_EQ(channel->stats()->total.sentAcked, 70000u);

    // Receiving: across the wrap the 64-bit counter goes on.
    for (uint32_t i = 65530; i < 65546; ++i)
        ASSERT_TRUE(channel->onDataPacket(uint16_t(i), 1, i, nullptr, 0));
    // The packets after 65535 arrive as 0 to 9 and are taken for 65536 to 65545. The late 65534 is
    // read as 11 behind that, not as a number from the next round.
    EXPECT_EQ(channel->receiveCounter, 65545u);
    ASSERT_TRUE(channel->onDataPacket(65534, 1, 0, nullptr, 0));  // a late one
    EXPECT_EQ(channel->receiveCounter, 65545u) << "a late packet must not move the counter back";
}

// A number is normally placed at the nearest distance from the counter. Near 0 that would be below
// zero, 65535 as -1 and 0xfff0 as -16, and an unsigned counter would jump to the top of its range.
// Both must be read as plain forward numbers instead.
TEST_F(SendWindow, ForgedFirstNumberCannotWrapTheReceiveCounter) {
    ASSERT_TRUE(channel->onDataPacket(65535, 1, 0, nullptr, 0));
    EXPECT_EQ(channel->receiveCounter, 65535u);
    channel->resetState();
    ASSERT_TRUE(channel->onDataPacket(0, 1, 0, nullptr, 0));
    ASSERT_TRUE(channel->onDataPacket(0xfff0, 1, 0, nullptr, 0));
    EXPECT_EQ(channel->receiveCounter, 0xfff0u);
}

// One slot stays unused, so the next number can't land on the slot of the oldest outstanding
// packet. Disconnecting and sweeping then empties the window, after which sending works again.
TEST_F(SendWindow, FullWindowRefusesInsteadOfOverwriting) {
    for (size_t i = 0; i < BondingChannel::kPacketTableSize - 1; ++i)
        ASSERT_TRUE(send(1, uint32_t(i)));
    EXPECT_FALSE(send(1, 0));
    EXPECT_EQ(channel->packetTable[0].fragment, 0u);
    channel->state = kChannelDisconnected;
    channel->sweepSendWindow();
    EXPECT_EQ(channel->stats()->inTransit, 0);
    channel->state = kChannelConnected;
    EXPECT_TRUE(send(1, 0));
}

// Any data packet proves the link alive and turns a stalled channel back to connected. Its number
// is queued in network byte order, ready to be copied out.
TEST_F(SendWindow, ReceivedPacketsAreQueuedUnlessRefused) {
    channel->state = kChannelStalled;
    advance(5);
    ASSERT_TRUE(channel->onDataPacket(9, 1, 0, nullptr, 0));
    EXPECT_EQ(channel->state, kChannelConnected);
    EXPECT_EQ(channel->lastReceiveTime, tunnel.now);
    ASSERT_EQ(channel->pendingAckCount, 1);
    EXPECT_EQ(channel->pendingAcks[0], htons(9));

    // A packet the tunnel refuses isn't queued, so the sender gets no acknowledgement and will
    // treat it as lost.
    LogCapture log;
    tunnel.acceptDelivery = false;
    EXPECT_FALSE(channel->onDataPacket(10, 1, 0, nullptr, 0));
    EXPECT_TRUE(log.contains("Could not process data packet, reporting as lost! (2)"));
    EXPECT_EQ(channel->pendingAckCount, 1);
    EXPECT_EQ(channel->receiveCounter, 10u);  // advanced all the same

    // The count is set to the capacity directly to reach the edge; one more number must be logged
    // and dropped, not written behind the array.
    channel->pendingAckCount = int32_t(BondingChannel::kPendingAckCapacity);
    channel->queueAck(htons(11));
    EXPECT_TRUE(log.contains("too many packets received"));
    EXPECT_EQ(channel->pendingAckCount, int32_t(BondingChannel::kPendingAckCapacity));
}

TEST_F(SendWindow, AckPacketCarriesTheNumbersInOrder) {
    connectControl();
    channel->lastAckedReceived = 4;
    tunnel.sendSequence = 0x0102;
    for (uint16_t n : {5, 6, 7, 9})
        channel->queueAck(htons(n));
    channel->tick();
    // The control sequence 0x0102 and the count 4 go high byte first, the type 4 low byte first,
    // then two bytes per number. After 4 the queue jumps from 7 to 9, so 8 is the one counted as
    // lost.
    const std::vector<uint8_t> expected = {1, 2, 4, 0, 0, 0, 0, 4, 0, 5, 0, 6, 0, 7, 0, 9};
    EXPECT_EQ(drainControl(), expected);
    EXPECT_EQ(channel->pendingAckCount, 0);
    EXPECT_EQ(channel->stats()->total.received, 4u);
    EXPECT_EQ(channel->stats()->total.receivedLost, 1u);
    EXPECT_EQ(tunnel.sendSequence, 0x0103);

    tunnel.redundantAcks = true;  // the tunnel's grouped acknowledgement takes them instead
    channel->queueAck(htons(10));
    channel->tick();
    EXPECT_TRUE(drainControl().empty());
    EXPECT_EQ(channel->pendingAckCount, 1);
}

// The queue holds 65536 numbers, one more than a 16-bit count can express, so at least two packets
// are needed.
TEST_F(SendWindow, ManyAcksGoOutAsWholePacketsWithinTheirCount) {
    connectControl();
    for (size_t i = 0; i < BondingChannel::kPendingAckCapacity; ++i)
        channel->queueAck(htons(uint16_t(i)));
    std::vector<uint8_t> stream;
    // Draining after each tick makes room for the next packet; the limit of 10 ticks turns a queue
    // that doesn't shrink into a failure instead of an endless loop.
    for (int ticks = 0; channel->pendingAckCount > 0 && ticks < 10; ++ticks) {
        channel->tick();
        const std::vector<uint8_t> bytes = drainControl();
        stream.insert(stream.end(), bytes.begin(), bytes.end());
    }
    ASSERT_EQ(channel->pendingAckCount, 0);
    // The stream cuts into type-4 packets whose counts match their lengths and whose numbers
    // run on without a gap.
    size_t offset = 0;
    uint32_t next = 0;
    int packets = 0;
    while (offset + 8 <= stream.size()) {
        ASSERT_EQ(le32(&stream[offset + 2]), 4u);
        const uint16_t count = be16(&stream[offset + 6]);
        // A count of 65536 cut down to 16 bits would show up here as 0.
        ASSERT_GT(count, 0);
        ASSERT_LE(offset + 8 + 2 * size_t(count), stream.size());
        for (size_t k = 0; k < count; ++k)
            ASSERT_EQ(be16(&stream[offset + 8 + 2 * k]), uint16_t(next++));
        offset += 8 + 2 * size_t(count);
        ++packets;
    }
    EXPECT_EQ(offset, stream.size());
    EXPECT_EQ(next, 65536u);
    EXPECT_GT(packets, 1);
    EXPECT_EQ(channel->stats()->total.received, 65536u);
}

TEST_F(SendWindow, RefusedAckPacketWaitsWhole) {
    connectControl();
    // Leaves 10 free bytes, while two acknowledgements need 8 + 2 * 2 = 12. A partial write would
    // break the framing of the stream, so the numbers must stay queued until the whole packet
    // fits.
    std::vector<uint8_t> filler(EpollSSLSocket::kBufferBytes - 10, 0);
    ASSERT_TRUE(
        channel->controlConnection->sendControlPacket(filler.data(), int(filler.size()), false));
    for (uint16_t n : {1, 2})
        channel->queueAck(htons(n));
    channel->tick();  // 12 bytes do not fit behind 131062
    EXPECT_EQ(channel->pendingAckCount, 2);
    EXPECT_EQ(channel->controlConnection->bufferedBytes(), int(filler.size()));
    EXPECT_NE(channel->controlConnection->descriptor(), -1);  // refused, not closed
    // The socket takes only part of the filler at a time, so flushing and reading at the peer
    // alternate until the buffer is empty.
    while (channel->controlConnection->bufferedBytes() > 0) {
        channel->controlConnection->sendControlPacket(nullptr, 0, true);
        drainControl();
    }
    channel->tick();
    EXPECT_EQ(drainControl().size(), 12u);
    EXPECT_EQ(channel->pendingAckCount, 0);
}

TEST_F(SendWindow, GroupEntriesRoundTrip) {
    struct Case {
        std::vector<uint16_t> pending;
        int32_t room;
        std::vector<uint8_t> entry;
        uint32_t received, receivedLost;
        int32_t left;
    };
    // An entry is the channel, the number of ranges, and three bytes per range: the first number
    // and how many follow it. Four numbers from 0xfffe give 3. Two ranges need 2 + 2 * 3 = 8
    // bytes, so a room of 7 holds one and leaves 9 queued; a room of 4 holds none, and nothing is
    // written or counted.
    const Case cases[] = {
        {{0xfffe, 0xffff, 0, 1}, 100, {0, 1, 0xff, 0xfe, 3}, 4, 0, 0},  // runs wrap
        {{5, 6, 7, 9}, 7, {0, 1, 0, 5, 2}, 3, 1, 1},                    // room for one range
        {{5}, 4, {}, 0, 0, 1},
        {{}, 100, {}, 0, 0, 0},
    };
    for (const Case& c : cases) {
        channel->resetState();
        for (uint16_t n : c.pending)
            channel->queueAck(htons(n));
        uint8_t buffer[100] = {};
        const int32_t written = channel->writeGroupAckEntry(buffer, c.room);
        EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + written), c.entry);
        EXPECT_EQ(channel->stats()->total.received, c.received);
        EXPECT_EQ(channel->stats()->total.receivedLost, c.receivedLost);
        EXPECT_EQ(channel->pendingAckCount, c.left);
    }

    channel->resetState();
    // The follow-up count is one byte, so a run ends after 256 numbers. The 300 numbers split into
    // 1000 to 1255 and 1256 to 1299, written as 255 and 43, and the split must not count as a gap.
    for (uint32_t n = 1000; n < 1300; ++n)
        channel->queueAck(htons(uint16_t(n)));
    uint8_t buffer[16];
    ASSERT_EQ(channel->writeGroupAckEntry(buffer, sizeof buffer), 8);
    const uint8_t runs[] = {0, 2, 0x03, 0xe8, 255, 0x04, 0xe8, 43};
    EXPECT_EQ(0, memcmp(buffer, runs, sizeof runs));
    EXPECT_EQ(channel->stats()->total.receivedLost, 0u);

    // Reading the entry back acknowledges every number of both runs.
    channel->resetState();
    for (uint32_t i = 0; i < 1300; ++i)
        ASSERT_TRUE(send(1, i));
    EXPECT_EQ(channel->readGroupAckEntry(buffer, 8, true), 8);
    EXPECT_EQ(channel->packetTable[999].state, Slot::kInFlight);
    EXPECT_EQ(channel->packetTable[1000].state, Slot::kAcked);
    EXPECT_EQ(channel->packetTable[1299].state, Slot::kAcked);
    EXPECT_EQ(channel->ackedHead, 1300);
}

TEST_F(SendWindow, GroupEntryReadStaysInsideItsBytes) {
    for (uint32_t i = 0; i < 20; ++i)
        ASSERT_TRUE(send(1, i));
    const uint8_t wrongChannel[] = {1, 1, 0, 5, 0};
    EXPECT_EQ(channel->readGroupAckEntry(wrongChannel, 5, true), -1);
    const uint8_t tooShort[] = {0, 1, 0};
    EXPECT_EQ(channel->readGroupAckEntry(tooShort, 3, true), -1);
    // Two ranges announced, one and a half present: only the whole one is read.
    const uint8_t cut[] = {0, 2, 0, 3, 1, 0, 9};
    EXPECT_EQ(channel->readGroupAckEntry(cut, sizeof cut, false), 5);
    EXPECT_EQ(channel->packetTable[3].state, Slot::kAckedElsewhere);
    EXPECT_EQ(channel->packetTable[4].state, Slot::kAckedElsewhere);
    EXPECT_EQ(channel->packetTable[9].state, Slot::kInFlight);
}

}  // namespace
