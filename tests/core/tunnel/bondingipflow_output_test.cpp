// Received IP packets leave through the environment's tun device, through its de-jitter cache, or
// in tap mode through the tunnel's own tap device.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

#include "recording_tunnel.h"
#include "tun_test_network.h"
#include "tunnel/bondingipflow.h"
#include "tunnel/bondingtunneldevice.h"
#include "tunnel/flowgroup.h"
#include "tunnel/packetdejitter.h"
#include "tunnel/tunnelenvironment.h"

namespace {

using namespace tun_test;
using nlohmann::json;

constexpr int kMaxTicks = 1000;

// Each test hands hand-built records to the flow's receiver and checks where the packets come out:
// as replies on the tun device, as entries in the de-jitter cache, or as frames the tap device
// passes to tunnel_.
class IpFlowOutput : public ::testing::Test {
  protected:
    void SetUp() override {
        // Comes first, so that devices opened from here on belong to the private network.
        ASSERT_TRUE(enter_private_network());
        environment_ = std::make_unique<TunnelEnvironment>(
            &loop_, json{{"packetCacheSize", 64}, {"dejitterCacheSize", 16}});
        environment_->tick();
        tunnel_.environment = environment_.get();
        flow_ = std::make_unique<BondingIPFlow>(0, group_, tunnel_, environment_->packetCache(),
                                                1400, 100);
    }

    // One packet as one record of one fragment, with the sender's gap `tagMs`.
    void receive(const Bytes& packet, uint16_t tagMs) {
        // Both header fields go low byte first: a 300-byte packet with a gap of 20 starts 44, 1,
        // 20, 0.
        Bytes fragment{static_cast<uint8_t>(packet.size()),
                       static_cast<uint8_t>(packet.size() >> 8), static_cast<uint8_t>(tagMs),
                       static_cast<uint8_t>(tagMs >> 8)};
        fragment.insert(fragment.end(), packet.begin(), packet.end());
        // Fragment numbers run on from 0 without gaps. A failed assertion leaves only this helper,
        // and the test continues.
        ASSERT_TRUE(flow_->receiver().receive(next_++, fragment.data(), fragment.size()));
    }
    std::vector<int> replies() { return waiting_replies(queues_of(*environment_->tunDevice())); }

    // Members are destroyed in reverse order: the flow goes before the tunnel and group it was
    // built on, and before the environment that owns its packet cache.
    PassLoop loop_;
    std::unique_ptr<TunnelEnvironment> environment_;
    RecordingTunnel tunnel_{&loop_, "client"};
    FlowGroup group_;
    std::unique_ptr<BondingIPFlow> flow_;
    uint32_t next_ = 0;
};

TEST_F(IpFlowOutput, WithoutDejitterPacketsGoStraightToTheTunDevice) {
    ASSERT_TRUE(bring_up(environment_->tunDevice()->interfaceName()));
    receive(icmp_echo(1), 20);
    receive(icmp_echo(2), 0);
    EXPECT_EQ(environment_->dejitterCache()->queued(), 0u);
    EXPECT_EQ(replies(), (std::vector<int>{1, 2}));
}

TEST_F(IpFlowOutput, WithDejitterPacketsWaitInTheCacheForTheirDelay) {
    tunnel_.maxDejitter = 50;
    ASSERT_TRUE(bring_up(environment_->tunDevice()->interfaceName()));
    tunnel_.now = 1'000'000'000;
    receive(icmp_echo(1), 0);
    tunnel_.now += 1000;
    // 1 ms of the 30 has passed, and the schedule releases 1 ms short of the remaining 29; the
    // limit of 50 does not apply.
    receive(icmp_echo(2), 30);  // held back 28 ms
    // The first packet has no delay, yet it too is queued until a tick.
    EXPECT_EQ(environment_->dejitterCache()->queued(), 2u);
    EXPECT_TRUE(replies().empty());
    // Ticks without the loop, which would read the replies off the device.
    for (int i = 0; i < kMaxTicks && environment_->dejitterCache()->queued() > 0; ++i) {
        // tunnel_.now stands still here; the delay passes in real time.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        environment_->tick();
    }
    EXPECT_EQ(environment_->dejitterCache()->queued(), 0u);
    EXPECT_EQ(replies(), (std::vector<int>{1, 2}));
}

TEST_F(IpFlowOutput, InTapModeFramesGoToTheTapDeviceWhateverTheDejitter) {
    tunnel_.maxDejitter = 50;
    tunnel_.tapFlag = true;
    tunnel_.tapDevice = std::make_unique<BondingTunnelTapDevice>(&tunnel_);
    ASSERT_TRUE(tunnel_.tapDevice->isOpen());
    ASSERT_TRUE(bring_up(tunnel_.tapDevice->interfaceName()));
    receive(arp_request(), 30);
    // With these settings an IP packet would have been queued.
    EXPECT_EQ(environment_->dejitterCache()->queued(), 0u);
    // The kernel answers on the tap device, which hands the reply to the tunnel.
    const auto answered = [&] {
        // The kernel may send other frames as well, so the reply can be at any position.
        return std::any_of(tunnel_.packets.begin(), tunnel_.packets.end(), is_arp_reply_to_peer);
    };
    loop_.runPasses(200, answered);
    EXPECT_TRUE(answered());
    // Destroys the device while the tunnel it points to is still whole.
    tunnel_.tapDevice.reset();
}

}  // namespace
