/*
 * Drives a tunnel environment step by step against a real tun device in a private network
 * namespace. Settings are written first and take effect at the next tick, which also releases the
 * delayed packets that are due and ticks the listed tunnels. Packets are ICMP echo requests, so
 * the sequence numbers of the kernel's replies tell which ones reached the device and in what
 * order. The event loop stands still except in the test that needs device input to reach a tunnel;
 * elsewhere the tests read the replies from the device queues themselves.
 */
#include "tunnel/tunnelenvironment.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "recording_tunnel.h"
#include "tun_test_network.h"
#include "tunnel/bondingtunneldevice.h"
#include "tunnel/packetdejitter.h"

namespace {

using namespace tun_test;
using nlohmann::json;

class TunnelEnvironmentTest : public ::testing::Test {
  protected:
    // The namespace comes first, because a tun device belongs to the network its creating thread
    // is in. A failed assertion here keeps the test body from running.
    void SetUp() override {
        ASSERT_TRUE(enter_private_network());
        environment_ = std::make_unique<TunnelEnvironment>(&loop_, json::object());
        ASSERT_TRUE(bring_up(environment_->tunDevice()->interfaceName()));
    }

    // Stores the values; the caches change at the next tick. A failed assertion leaves just this
    // helper, not the calling test.
    void set(const json& values) {
        ASSERT_TRUE(environment_->settings().setValues(values, kAccessLocal));
    }
    // `host` picks the source address 10.9.0.<host>, and with it the conversation the packet
    // belongs to.
    void deliver(uint16_t sequence, int delayMs, uint8_t host = 2) {
        const Bytes request = icmp_echo(sequence, host);
        EXPECT_TRUE(environment_->deliverPacket(request.data(), request.size(), delayMs));
    }
    // Drains what is waiting without blocking, so a second call returns just the replies that came
    // since.
    std::vector<int> replies() { return waiting_replies(queues_of(*environment_->tunDevice())); }

    // Declared before the environment, which holds a pointer to it, and so destroyed after it.
    PassLoop loop_;
    std::unique_ptr<TunnelEnvironment> environment_;
};

TEST_F(TunnelEnvironmentTest, FirstTickSizesThePacketCacheOnly) {
    EXPECT_EQ(environment_->packetCache().size(), 0u);
    LogCapture log;
    environment_->tick();
    // Comparing the whole log also proves that the tick reported nothing about a dejitter cache.
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"Environment: Resized packet cache to 40960 packets"});
    EXPECT_EQ(environment_->packetCache().size(), TunnelEnvironment::kDefaultPacketCacheSize);
    EXPECT_EQ(environment_->dejitterCache(), nullptr);
    log.clear();
    environment_->tick();
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(TunnelEnvironmentTest, PacketCacheIsResizedOnlyWhileNoBufferIsHandedOut) {
    set({{"packetCacheSize", 100}});
    environment_->tick();
    ASSERT_EQ(environment_->packetCache().size(), 100u);

    // One buffer in use is enough to block the resize.
    FragmentBuffer* held = environment_->packetCache().take();
    set({{"packetCacheSize", 200}});
    LogCapture log;
    environment_->tick();
    EXPECT_TRUE(
        log.contains("Environment: Could not set packet cache to 200. Current size is 100"));
    EXPECT_EQ(environment_->packetCache().size(), 100u);

    // Not retried on its own: the next write of the table brings the new size in.
    environment_->packetCache().giveBack(held);
    environment_->tick();
    EXPECT_EQ(environment_->packetCache().size(), 100u);
    set({{"packetCacheSize", 200}});
    // The value is the same 200 as before: the write triggers the resize, not a difference in
    // value.
    environment_->tick();
    EXPECT_EQ(environment_->packetCache().size(), 200u);
}

TEST_F(TunnelEnvironmentTest, DejitterCacheHoldsPacketsAndReleasesThemInOrder) {
    set({{"dejitterCacheSize", 500}});
    environment_->tick();
    ASSERT_NE(environment_->dejitterCache(), nullptr);
    EXPECT_EQ(environment_->dejitterCache()->size(), 500u);

    deliver(1, 20);
    // Another source host, so it need not wait for packet 1 and leaves first, after 5 ms.
    deliver(2, 5, 3);
    deliver(3, 0);   // behind packet 1 of its conversation
    deliver(4, -1);  // no delay: written at once
    EXPECT_EQ(replies(), std::vector<int>{4});
    EXPECT_EQ(environment_->dejitterCache()->queued(), 3u);

    std::vector<int> released;
    // Replies are read after every tick, including the one that empties the cache, so the order of
    // release is kept.
    for (int i = 0; i < 1000 && environment_->dejitterCache()->queued() != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        environment_->tick();
        for (int sequence : replies())
            released.push_back(sequence);
    }
    EXPECT_EQ(released, (std::vector<int>{2, 1, 3}));
}

TEST_F(TunnelEnvironmentTest, SwitchingTheDejitterCacheOffDiscardsWhatIsQueued) {
    set({{"dejitterCacheSize", 8}});
    environment_->tick();
    // The long delay keeps the packet queued across the next tick.
    deliver(1, 1000);
    set({{"dejitterCacheSize", 0}});
    environment_->tick();
    EXPECT_EQ(environment_->dejitterCache(), nullptr);
    EXPECT_TRUE(replies().empty());
    deliver(2, 0);  // straight to the device now
    EXPECT_EQ(replies(), std::vector<int>{2});
}

// Unlike switching off, a change from 8 to 16 places keeps the old cache while it holds a packet.
TEST_F(TunnelEnvironmentTest, DejitterCacheResizeIsRefusedWhilePacketsAreQueued) {
    set({{"dejitterCacheSize", 8}});
    environment_->tick();
    deliver(1, 1000);
    set({{"dejitterCacheSize", 16}});
    LogCapture log;
    environment_->tick();
    EXPECT_TRUE(log.contains("Environment: Could not set dejitter cache to 16. Current size is 8"));
    EXPECT_EQ(environment_->dejitterCache()->size(), 8u);
}

TEST_F(TunnelEnvironmentTest, TunnelsAreTickedInListOrderAndTheFirstGetsThePackets) {
    std::vector<std::string> ticks;
    RecordingTunnel a(&loop_, "A", &ticks), b(&loop_, "B", &ticks), c(&loop_, "C", &ticks);
    for (RecordingTunnel* t : {&a, &b, &c})
        EXPECT_TRUE(environment_->addTunnel(t));
    environment_->tick();
    EXPECT_EQ(ticks, (std::vector<std::string>{"A", "B", "C"}));

    // The last entry takes the place of the removed one.
    EXPECT_TRUE(environment_->removeTunnel(&a));
    ticks.clear();
    environment_->tick();
    EXPECT_EQ(ticks, (std::vector<std::string>{"C", "B"}));

    LogCapture log;
    EXPECT_FALSE(environment_->removeTunnel(&a));
    EXPECT_TRUE(log.contains("Environment Released tunnel A that is not in global list"));

    deliver(1, -1);
    // The request is already written to the device; the loop reads the kernel's reply and hands it
    // to C, now first in the list. It stops once C has it, or after 100 passes.
    loop_.runPasses(100, [&] { return !c.packets.empty(); });
    EXPECT_EQ(c.packets.size(), 1u);
    EXPECT_TRUE(b.packets.empty());
}

TEST_F(TunnelEnvironmentTest, TunnelIsListedForItsLifeAndShowsTheBufferSettings) {
    set({{"dejitterCacheSize", 64}});
    {
        // The constructor lists the tunnel and the destructor takes it off, so the inner scope
        // marks its life.
        BondingTunnel tunnel(environment_.get(), nullptr);
        EXPECT_EQ(environment_->tunnels(), std::vector<BondingTunnel*>{&tunnel});
        EXPECT_EQ(tunnel.eventThread(), &loop_);
        const json buffers = {{"dejitterCacheSize", 64}, {"packetCacheSize", 40960}};
        EXPECT_EQ(tunnel.settings.toJson(kAccessLocal, false)["advancedSettings"]["buffers"],
                  buffers);
        // Written through the tunnel, the size reaches the environment's own cache at the next
        // tick.
        ASSERT_TRUE(tunnel.settings.setValues(
            {{"advancedSettings", {{"buffers", {{"packetCacheSize", 500}}}}}}, kAccessRemoteWrite));
        environment_->tick();
        EXPECT_EQ(environment_->packetCache().size(), 500u);
    }
    EXPECT_TRUE(environment_->tunnels().empty());
}

}  // namespace
