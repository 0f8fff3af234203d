// The IP flow's de-jitter schedule, and what happens to a packet that has no way out.
#include "tunnel/bondingipflow.h"

#include <gtest/gtest.h>

#include <vector>

#include "log_capture.h"
#include "recording_flow.h"
#include "tunnel/flowgroup.h"

namespace {

constexpr uint64_t kStartUs = 5'000'000'000;

struct Arrival {
    uint64_t atMs;  // after kStartUs
    uint16_t tagMs;
    int delayMs;
};

struct IpFlow : ::testing::Test {
    void SetUp() override { ASSERT_TRUE(cache.resize(16)); }

    std::vector<int> delays(uint32_t maxDejitter, const std::vector<Arrival>& arrivals) {
        BondingIPFlow flow(0, group, tunnel, cache, 1400, 100);
        tunnel.maxDejitter = maxDejitter;
        std::vector<int> out;
        for (const Arrival& a : arrivals) {
            tunnel.now = kStartUs + a.atMs * 1000;
            out.push_back(flow.dejitterDelay(a.tagMs));
        }
        return out;
    }
    static std::vector<int> expected(const std::vector<Arrival>& arrivals) {
        std::vector<int> out;
        for (const Arrival& a : arrivals)
            out.push_back(a.delayMs);
        return out;
    }

    PacketCache cache;
    FlowGroup group;
    ErrorRecordingTunnel tunnel;
};

// The schedule is the previous packet's release: a gap longer than the time since then is held
// back for the difference, at most "maxDejitter"; late packets, and packets arriving while the
// previous one is still held, go at once.
TEST_F(IpFlow, DejitterDelayRestoresTheSendersGapsUpToTheMaximum) {
    const std::vector<std::vector<Arrival>> runs = {
        {{0, 0, 0}, {5, 20, 14}, {30, 20, 8}},
        {{0, 0, 0}, {5, 20, 14}, {10, 500, 0}, {11, 3, 1}},
        {{0, 0, 0}, {1, 200, 50}},
        {{0, 0, 0}, {0, 65535, 50}, {100, 0, 0}},
    };
    for (const auto& run : runs)
        EXPECT_EQ(delays(50, run), expected(run));
    EXPECT_EQ(delays(0, {{0, 0, -1}, {5, 20, -1}}), (std::vector<int>{-1, -1}));
    // A maximum beyond 16 bits still bounds the delay by the tag.
    EXPECT_EQ(delays(70000, {{0, 0, 0}, {0, 300, 299}}), (std::vector<int>{0, 299}));
}

TEST_F(IpFlow, PacketWithoutAWayOutIsLostAndTheStreamGoesOn) {
    BondingIPFlow flow(0, group, tunnel, cache, 1400, 100);
    const uint8_t fragment[] = {2, 0, 0, 0, 0xaa, 0xbb, 2, 0, 0, 0, 0xcc, 0xdd};
    LogCapture log;
    EXPECT_TRUE(flow.receiver().receive(0, fragment, sizeof fragment));
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{"Failed to write packet to tunnel environment!",
                                        "Failed to write packet to tunnel environment!"}));
    EXPECT_TRUE(tunnel.errors.empty());
    EXPECT_EQ(flow.kind(), Flow::kIpFlow);
    EXPECT_EQ(flow.largestRecord(), 1518);
}

}  // namespace
