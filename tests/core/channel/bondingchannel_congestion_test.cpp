// Rate and congestion control: pacing, the rate history, the half-second limit steps, the fast
// reduction and the bounds; and one table of the numeric cases of the send window and the rate
// control.
#include <arpa/inet.h>

#include <functional>

#include "channel_fixture.h"

namespace {

using Numbers = std::vector<int64_t>;

struct Congestion : ChannelFixture {
    static constexpr uint64_t kHalfSecondUs = 500000;

    Congestion() {
        // Keep every window open unless a test closes one.
        ChannelStats& s = *channel->stats();
        s.step.start = s.second.start = s.halfSecond.start = tunnel.now;
        channel->budgetWindowStart = tunnel.now;
    }

    // One half-second step in which `sent` packets went out and `lost` were given up, with
    // `lastSecond` sent in the last complete second.
    void halfSecondStep(uint32_t sent, uint32_t lost, uint32_t lastSecond) {
        ChannelStats& s = *channel->stats();
        s.total.sent += sent;
        s.total.sentLost += lost;
        s.second.delta.sent = lastSecond;
        s.second.start = tunnel.now;
        s.step.start = tunnel.now;
        s.halfSecond.start = tunnel.now - kHalfSecondUs;
        channel->tick();
    }

    void ping(uint64_t rtt) {
        ASSERT_TRUE(send(DataPacketHeader::kNoFlow, 0));
        advance(rtt);
        channel->onPacketAcknowledged(uint16_t(channel->sendCounter - 1), true);
    }

    // Send tokens after one refill with a large reserve: the cap shows the effective limit.
    int32_t tokenCap() {
        channel->sendTokens = 100000;
        channel->budgetCredited = 0;
        channel->budgetWindowStart = tunnel.now - 100000;
        channel->tick();
        return channel->sendTokens;
    }
};

TEST_F(Congestion, NumericCases) {
    struct Case {
        const char* what;
        std::function<Numbers(Congestion&)> run;
        Numbers expected;
    };
    const Case cases[] = {
        {"idle latency of pings 10, 10, 20, 40 ms",
         [](Congestion& t) {
             Numbers idle;
             for (uint64_t rtt : {10000, 10000, 20000, 40000}) {
                 t.ping(rtt);
                 idle.push_back(int64_t(t.channel->stats()->idleLatency));
             }
             return idle;
         },
         {10000, 10000, 12500, 15937}},
        {"group entry for 5, 6, 7, 9: bytes, then received and receivedLost",
         [](Congestion& t) {
             for (uint16_t n : {5, 6, 7, 9})
                 t.channel->queueAck(htons(n));
             uint8_t entry[16];
             const int32_t written = t.channel->writeGroupAckEntry(entry, sizeof entry);
             Numbers bytes(entry, entry + written);
             bytes.push_back(t.channel->stats()->total.received);
             bytes.push_back(t.channel->stats()->total.receivedLost);
             return bytes;
         },
         {0, 2, 0, 5, 2, 0, 9, 0, 4, 1}},
        {"300 numbers: ranges and their runs",
         [](Congestion& t) {
             for (uint16_t n = 0; n < 300; ++n)
                 t.channel->queueAck(htons(n));
             uint8_t entry[16];
             t.channel->writeGroupAckEntry(entry, sizeof entry);
             return Numbers{entry[1], entry[4], entry[7]};
         },
         {2, 255, 43}},
        {"loss 20 of 100, 300 sent in the last second, limit 500: limit and damping",
         [](Congestion& t) {
             t.channel->packetLimit = 500;
             t.halfSecondStep(100, 20, 300);
             return Numbers{t.channel->packetLimit, t.channel->bandwidthDamping};
         },
         {400, 3}},
        {"increase from 400 with damping 3, then with the step capped at 20",
         [](Congestion& t) {
             t.channel->packetLimit = 400;
             t.channel->bandwidthDamping = 3;
             t.halfSecondStep(160, 0, 300);
             const Numbers first{t.channel->packetLimit, t.channel->bandwidthDamping};
             t.channel->packetLimit = 400;
             t.channel->bandwidthDamping = 3;
             t.channel->maxPacketIncrease = 20;
             t.halfSecondStep(160, 0, 300);
             return Numbers{first[0], first[1], t.channel->packetLimit};
         },
         {433, 2, 406}},
        // From optimal (20 ms) plus the 5 ms jitter allowance, over the 30 ms to the threshold.
        {"throttle at idle 10 ms: token cap at 35 ms, 27.5 ms, 25 ms",
         [](Congestion& t) {
             t.channel->stats()->idleLatency = 10000;
             Numbers caps;
             for (uint64_t latency : {35000, 27500, 25000}) {
                 t.channel->stats()->currentLatency = latency;
                 caps.push_back(t.tokenCap());
             }
             return caps;
         },
         {125 / 25, 209 / 25, 250 / 25}},
        {"no throttle for CPU jitter on a link of 0.4 ms: cap at 1.5 ms, 5 ms, 8 ms",
         [](Congestion& t) {
             t.channel->stats()->idleLatency = 400;
             Numbers caps;
             for (uint64_t latency : {1500, 5000, 8000}) {
                 t.channel->stats()->currentLatency = latency;
                 caps.push_back(t.tokenCap());
             }
             return caps;
         },
         {250 / 25, 250 / 25, 125 / 25}},
        {"pacing at limit 250: tokens after ticks 20 ms apart",
         [](Congestion& t) {
             t.channel->sendTokens = 0;
             t.channel->budgetWindowStart = 0;  // the first tick opens a window
             Numbers tokens;
             for (int i = 0; i < 6; ++i) {
                 t.channel->tick();
                 tokens.push_back(t.channel->sendTokens);
                 t.advance(20000);
             }
             return tokens;
         },
         {2, 4, 6, 8, 10, 10}},
        {"a limit of 0 or below earns no tokens",
         [](Congestion& t) {
             Numbers tokens;
             for (int32_t limit : {0, -100}) {
                 t.channel->packetLimit = limit;
                 t.channel->sendTokens = 3;
                 t.advance(100000);
                 t.channel->tick();
                 tokens.push_back(t.channel->sendTokens);
             }
             return tokens;
         },
         {3, 3}},
    };
    for (const Case& c : cases) {
        Congestion& fresh = *this;
        fresh.channel = std::make_unique<BondingChannel>(&tunnel, 0);
        fresh.channel->dataTransport = std::make_unique<RecordingTransport>(*fresh.channel);
        fresh.channel->state = kChannelConnected;
        ChannelStats& s = *fresh.channel->stats();
        s.step.start = s.second.start = s.halfSecond.start = tunnel.now;
        fresh.channel->budgetWindowStart = tunnel.now;
        EXPECT_EQ(c.run(fresh), c.expected) << c.what;
    }
}

TEST_F(Congestion, IdleChannelAndSwitchedOffControlOnlyKeepTheBounds) {
    channel->packetLimit = 500;
    halfSecondStep(0, 0, 300);  // nothing sent: no decrease while idle
    EXPECT_EQ(channel->packetLimit, 500);

    channel->congestionControl = false;
    halfSecondStep(100, 50, 300);
    EXPECT_EQ(channel->packetLimit, 500);
    channel->maxBandwidth = 2;
    halfSecondStep(100, 0, 300);
    EXPECT_EQ(channel->packetLimit, 190);
    channel->packetLimit = 10;
    halfSecondStep(0, 0, 0);
    EXPECT_EQ(channel->packetLimit, 50);
    channel->minBandwidth = 1;
    halfSecondStep(0, 0, 0);
    EXPECT_EQ(channel->packetLimit, 95);

    // A written limit outside the bounds holds until the next half-second step.
    channel->packetLimit = 5000;
    advance(1000);
    channel->tick();
    EXPECT_EQ(channel->packetLimit, 5000);
}

TEST_F(Congestion, LatencyFarAboveIdleDecreasesOnlyWhenTheLineWasUsed) {
    channel->stats()->idleLatency = 10000;
    channel->stats()->currentLatency = 46000;  // above 4 × 10 ms + 5 ms
    channel->latencyThrottle = false;
    channel->packetLimit = 400;
    halfSecondStep(100, 0, 99);  // 99 < 400 × 0.25: go on with the increase test, which fails
    EXPECT_EQ(channel->packetLimit, 400);
    halfSecondStep(100, 0, 100);
    EXPECT_EQ(channel->packetLimit, 320);  // max(400 / 1.25, 500 × 0.48 = 240)
}

TEST_F(Congestion, TlsFallbackCutsTheLimitWhenLatencyRuns) {
    channel->sslFallback = true;
    channel->stats()->idleLatency = 10000;
    channel->stats()->currentLatency = 60000;  // above 5 ms + 50 ms
    channel->stats()->second.previous.sent = 200;
    channel->latencyThrottle = false;
    channel->packetLimit = 400;
    halfSecondStep(10, 0, 10);  // then neither decrease (10 < 75) nor increase
    EXPECT_EQ(channel->packetLimit, 300);
    EXPECT_EQ(channel->bandwidthDamping, 3u);
}

// Multipliers that put the threshold at or below optimal, or an increase factor at or below 1,
// must neither divide by zero nor move the limit the wrong way.
TEST_F(Congestion, UserMultipliersCannotBreakTheFormulas) {
    channel->stats()->idleLatency = 10000;
    channel->stats()->currentLatency = 30000;
    const struct { float optimal, threshold; } multipliers[] = {{2, 2}, {2, 1}, {2, -1}, {0, 0}};
    for (const auto& m : multipliers) {
        channel->optimalLatencyMultiplier = m.optimal;
        channel->latencyThresholdMultiplier = m.threshold;
        EXPECT_EQ(tokenCap(), 125 / 25) << m.optimal << " " << m.threshold;
    }

    channel->optimalLatencyMultiplier = 2;
    channel->latencyThresholdMultiplier = 5;
    channel->stats()->currentLatency = 0;
    channel->packetLimit = 400;
    for (float factor : {0.0f, -1.0f, 0.5f}) {
        channel->bandwidthIncreaseFactor = factor;
        halfSecondStep(100, 50, 300);  // a decrease: max(400 / 1, 700 × 0.48)
        EXPECT_EQ(channel->packetLimit, 400) << factor;
        halfSecondStep(160, 0, 300);  // an increase by nothing
        EXPECT_EQ(channel->packetLimit, 400) << factor;
    }
}

TEST_F(Congestion, HistoryKeepsSecondAndMinuteLoss) {
    connectControl();  // stays connected, so its seconds count
    ChannelStats& s = *channel->stats();
    for (int step = 0; step < 40; ++step) {
        s.total.sent += 10;
        s.total.sentLost += step < 20 ? 5 : 0;
        advance(50000);
        channel->tick();
    }
    // The last second (20 steps) lost nothing; the minute lost 100 of 400.
    EXPECT_FLOAT_EQ(channel->lossLastSecond, 0.0f);
    EXPECT_FLOAT_EQ(channel->lossLastMinute, 0.25f);
    EXPECT_EQ(channel->historyIndex, 40);
    EXPECT_EQ(channel->tickCount, 0u) << "a connected channel restarts its step count";
    EXPECT_EQ(channel->connectedSeconds, 2);

    for (int step = 0; step < 1200; ++step) {  // a minute later the early loss has left
        s.total.sent += 10;
        advance(50000);
        channel->tick();
    }
    EXPECT_FLOAT_EQ(channel->lossLastMinute, 0.0f);
    EXPECT_EQ(channel->minuteSentSum, 12000);
    EXPECT_EQ(channel->secondSentSum, 200);
}

TEST_F(Congestion, FastReductionReturnsToAnEarlierLimit) {
    channel->latencyFastReduce = true;
    channel->congestionControl = false;
    channel->stats()->idleLatency = 10000;  // optimal 20 ms
    const struct {
        int steps;
        uint64_t latency;
        int32_t limit;
    } phases[] = {{10, 42000, 100}, {10, 12000, 200}, {10, 12000, 250}};
    for (const auto& phase : phases)
        for (int i = 0; i < phase.steps; ++i) {
            channel->stats()->currentLatency = phase.latency;
            channel->packetLimit = phase.limit;
            advance(50000);
            channel->tick();
        }
    EXPECT_EQ(channel->bandwidthDamping, 0u);
    // The latency jumps at limit 400. Ten steps back it was below optimal at 250; of the older
    // entries of the last 2 s, 200 had a lower latency and wins; 100 ran at a latency that was
    // not above the new one by the jitter allowance and does not count.
    channel->stats()->currentLatency = 40000;
    channel->packetLimit = 400;
    advance(50000);
    channel->tick();
    EXPECT_EQ(channel->packetLimit, 200);
    EXPECT_EQ(channel->bandwidthDamping, 10u);
}

}  // namespace
