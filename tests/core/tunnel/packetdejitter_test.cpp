/*
 * Runs the delay wheel against a real tun device and reads the kernel's echo replies to learn when
 * and in which order packets were written. Time is simulated: the tests hand release a growing
 * microsecond value, and one kStepUs moves the wheel by one step. Packets go in through insert
 * with a delay and come out in release, or early in insert when the wheel is full. The first
 * release must come before the inserts, since it sets the clock.
 */
#include "tunnel/packetdejitter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "eventloop/epollthread.h"
#include "log_capture.h"
#include "tun_test_network.h"
#include "tunnel/epolltuntap.h"

namespace {

using namespace tun_test;

constexpr uint64_t kStartUs = 5'000'000'000;
constexpr uint64_t kStepUs = PacketDejitter::kStepUs;

// Packet i of a case is an echo request with sequence i + 1 from 10.9.0.<host>; the kernel's
// replies show when, and in which order, the wheel wrote the requests to the device.
struct Arrival {
    // Step during which the packet is inserted, ahead of that step's release.
    int step;
    uint32_t delayMs;
    uint8_t host;
};

struct WheelCase {
    const char* what;
    uint32_t entries;
    std::vector<Arrival> arrivals;
    // "sequence@step" for a packet written by that step, "sequence@iN" for one written early
    // by the insert at step N.
    std::string expected;
};

class PacketDejitterTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(enter_private_network());
        // One queue: the order of the replies is the order the wheel wrote in.
        device_ = std::make_unique<EpollTuntap>(&thread_, false, 1);
        ASSERT_TRUE(device_->isOpen());
        ASSERT_TRUE(bring_up(device_->interfaceName()));
    }

    // Adds the replies waiting now under one label. Calling it after the inserts and again after
    // the release tells early writes from timed ones.
    void note(std::string& events, const std::string& when) {
        for (int sequence : waiting_replies(queues_of(*device_)))
            events += (events.empty() ? "" : " ") + std::to_string(sequence) + "@" + when;
    }

    // Plays one case on a wheel of its own and returns what was written, when. A packet inserted
    // at step 2 with delay 6 goes in before the release of step 2 and is written by the release of
    // step 8, giving "1@8".
    std::string run(const WheelCase& c) {
        PacketDejitter wheel(device_.get());
        EXPECT_TRUE(wheel.resize(c.entries));
        uint64_t now = kStartUs;
        wheel.release(now);  // the first release only sets the clock
        std::string events;
        int lastArrival = 0;
        for (const Arrival& a : c.arrivals)
            lastArrival = std::max(lastArrival, a.step);
        for (int step = 0; step <= lastArrival || wheel.queued() != 0; ++step) {
            for (size_t i = 0; i < c.arrivals.size(); ++i) {
                if (c.arrivals[i].step != step)
                    continue;
                const Bytes packet = icmp_echo(static_cast<uint16_t>(i + 1), c.arrivals[i].host);
                wheel.insert(packet.data(), packet.size(), c.arrivals[i].delayMs);
            }
            note(events, "i" + std::to_string(step));
            wheel.release(now += kStepUs);
            note(events, std::to_string(step));
            // Ends the loop for a wheel that never drains; by then the longest delay, which counts
            // as 1023 steps, has passed.
            if (step > lastArrival + static_cast<int>(PacketDejitter::kWheelSlots))
                break;
        }
        return events;
    }

    // Declared before device_, which is given its address, so that the device is destroyed first.
    EPollThread thread_{"main", 5, false};
    std::unique_ptr<EpollTuntap> device_;
};

TEST_F(PacketDejitterTest, ReleasesPacketsOnTheirStepAndNeverAheadOfTheirConversation) {
    // With free entries, a packet is due at its arrival step plus its delay, or with its held
    // predecessor of the same conversation if that is later: arrival 3 with delay 1023 gives 1026.
    // When no entry is free, the insert first writes the earliest bucket, marked "i". In the last
    // case that frees packet 1 only, so packet 4 still waits for packet 2 at step 6.
    const WheelCase cases[] = {
        {"delay 0 leaves on the next step, not in the insert", 8, {{0, 0, 2}}, "1@0"},
        {"delay d leaves on the (d+1)-th step", 8, {{2, 6, 2}}, "1@8"},
        {"another conversation's shorter delay leaves first", 8, {{0, 5, 2}, {0, 3, 3}}, "2@3 1@5"},
        {"a shorter delay in the same conversation waits", 8, {{0, 5, 2}, {0, 3, 2}}, "1@5 2@5"},
        {"a packet arriving while its predecessor is held waits behind it",
         8,
         {{0, 10, 2}, {2, 0, 2}, {2, 0, 3}},
         "3@2 1@10 2@10"},
        {"equal due steps leave in arrival order",
         8,
         {{0, 4, 2}, {1, 3, 3}, {2, 2, 4}},
         "1@4 2@4 3@4"},
        {"a delay beyond the wheel counts as 1023 ms",
         8,
         {{0, 5000, 2}, {3, 1023, 3}},
         "1@1023 2@1026"},
        {"a full wheel writes its earliest bucket at once",
         2,
         {{0, 7, 2}, {0, 9, 3}, {1, 2, 4}},
         "1@i1 3@3 2@9"},
        {"a full wheel writes a whole bucket early, in order, and its conversation waits no more",
         2,
         {{0, 7, 2}, {0, 7, 2}, {0, 1, 2}},
         "1@i0 2@i0 3@1"},
        {"a conversation still held after an early write keeps waiting",
         2,
         {{0, 3, 2}, {0, 6, 2}, {0, 1, 3}, {2, 0, 2}},
         "1@i0 3@1 2@6 4@6"},
    };
    for (const WheelCase& c : cases)
        EXPECT_EQ(run(c), c.expected) << c.what;
}

TEST_F(PacketDejitterTest, FullWheelLogsItsCounts) {
    LogCapture log;
    // The third insert meets two used entries out of two. The expected string is left empty
    // because the result is not compared, only the log.
    run({"full", 2, {{0, 7, 2}, {0, 9, 3}, {0, 2, 4}}, ""});
    EXPECT_TRUE(log.contains("Cache is full 2 2"));
    // Writing the earliest bucket freed an entry, so this second message must stay away.
    EXPECT_FALSE(log.contains("Could not force clearing cache"));
}

TEST_F(PacketDejitterTest, RefusesPacketsLargerThanAnEntry) {
    PacketDejitter wheel(device_.get());
    ASSERT_TRUE(wheel.resize(4));
    const Bytes largest(kMaxDejitterPacketBytes, 0);
    const Bytes tooLarge(kMaxDejitterPacketBytes + 1, 0);
    // 40000 does not fit a signed 16-bit length; the log below must show it unchanged.
    const Bytes huge(40000, 0);
    LogCapture log;
    wheel.insert(largest.data(), largest.size(), 3);
    EXPECT_EQ(wheel.queued(), 1u);
    wheel.insert(tooLarge.data(), tooLarge.size(), 3);
    wheel.insert(huge.data(), huge.size(), 3);
    EXPECT_EQ(wheel.queued(), 1u);
    EXPECT_TRUE(log.contains("Packet size too big: 1519"));
    EXPECT_TRUE(log.contains("Packet size too big: 40000"));
    EXPECT_FALSE(wheel.resize(8));  // refused while a packet is queued
}

TEST_F(PacketDejitterTest, StallOnlyResynchronisesTheClock) {
    PacketDejitter wheel(device_.get());
    ASSERT_TRUE(wheel.resize(4));
    uint64_t now = kStartUs;
    wheel.release(now);
    const Bytes packet = icmp_echo(1);
    wheel.insert(packet.data(), packet.size(), 2);
    // The jump of two seconds is far past the packet's delay of 2, yet it must not count as
    // elapsed steps: this release sets the clock and writes nothing.
    wheel.release(now += 2'000'000);
    EXPECT_TRUE(waiting_replies(queues_of(*device_)).empty());
    // One call may cover several steps. These are the first two after the stall; delay 2 leaves on
    // the third.
    wheel.release(now += 2 * kStepUs);
    EXPECT_TRUE(waiting_replies(queues_of(*device_)).empty());
    wheel.release(now += kStepUs);
    EXPECT_EQ(waiting_replies(queues_of(*device_)), std::vector<int>{1});
    EXPECT_EQ(wheel.queued(), 0u);
}

}  // namespace
