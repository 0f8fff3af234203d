#include "tunnel/bondingtunneldevice.h"

#include <sys/mount.h>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "log_capture.h"
#include "recording_tunnel.h"
#include "tun_test_network.h"
#include "tunnel/tunnelenvironment.h"

namespace {

using namespace tun_test;

constexpr int kQueuedRequests = 40;

class TunDeviceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(enter_private_network());
        environment_ = std::make_unique<TunnelEnvironment>(&loop_, nlohmann::json::object());
        device_ = environment_->tunDevice();
        ASSERT_TRUE(device_->isOpen());
        ASSERT_TRUE(bring_up(device_->interfaceName()));
    }

    void sendEchoRequests(int count) {
        for (int i = 1; i <= count; ++i) {
            const Bytes request = icmp_echo(static_cast<uint16_t>(i));
            ASSERT_TRUE(environment_->deliverPacket(request.data(), request.size(), -1));
        }
    }

    PassLoop loop_;
    std::unique_ptr<TunnelEnvironment> environment_;
    BondingTunnelDevice* device_ = nullptr;
};

TEST_F(TunDeviceTest, KernelAnswersAnEchoRequestAndEachEventReadsAtMost32Replies) {
    RecordingTunnel tunnel(&loop_, "client");
    environment_->addTunnel(&tunnel);
    sendEchoRequests(kQueuedRequests);

    std::vector<size_t> readPerPass;
    loop_.runPasses(3, [&] {
        size_t before = 0;
        for (size_t n : readPerPass)
            before += n;
        readPerPass.push_back(tunnel.packets.size() - before);
        return false;
    });
    EXPECT_EQ(readPerPass, (std::vector<size_t>{32, 8, 0}));

    // Prefix included, in the order the requests went out.
    ASSERT_EQ(tunnel.packets.size(), size_t{kQueuedRequests});
    const Bytes request = icmp_echo(1);
    const Bytes& reply = tunnel.packets.front();
    EXPECT_EQ(reply.size(), request.size());
    EXPECT_EQ(Bytes(reply.begin(), reply.begin() + kPrefixBytes), (Bytes{0, 0, 0x08, 0x00}));
    for (int i = 0; i < kQueuedRequests; ++i)
        EXPECT_EQ(echo_reply_sequence(tunnel.packets[i]), i + 1);
}

// While the tunnel drops what it reads, one event empties the driver's queue, so that the
// tunnel's rule and not the driver's tail decides which flow loses packets.
TEST_F(TunDeviceTest, WhileTheTunnelDropsOneEventReadsOnPastItsShare) {
    RecordingTunnel tunnel(&loop_, "client");
    tunnel.queuedTotal = tunnel.packetDropThreshold + 1;
    environment_->addTunnel(&tunnel);
    sendEchoRequests(kQueuedRequests);
    std::vector<size_t> readPerPass;
    loop_.runPasses(2, [&] {
        size_t before = 0;
        for (size_t n : readPerPass)
            before += n;
        readPerPass.push_back(tunnel.packets.size() - before);
        return false;
    });
    EXPECT_EQ(readPerPass, (std::vector<size_t>{kQueuedRequests, 0}));
}

TEST_F(TunDeviceTest, WithoutTunnelPacketsAreDrainedSilently) {
    sendEchoRequests(3);
    LogCapture log(logging::kInfo);
    loop_.runPasses(2, [] { return false; });
    EXPECT_TRUE(log.lines().empty());
    EXPECT_TRUE(read_packet(device_->descriptor(), 0).empty());
}

// A deleted interface leaves the descriptor reporting an error on every pass.
TEST_F(TunDeviceTest, ErrorWithoutDataClosesTheDevice) {
    RecordingTunnel tunnel(&loop_, "client");
    environment_->addTunnel(&tunnel);
    ASSERT_EQ(std::system(("ip link del " + std::string(device_->interfaceName())).c_str()), 0);
    LogCapture log;
    int passes = 0;
    loop_.runPasses(50, [&] { return ++passes == 50 || !device_->isOpen(); });
    EXPECT_FALSE(device_->isOpen());
    EXPECT_TRUE(log.contains("Closing tuntap device"));

    const Bytes request = icmp_echo(1);
    EXPECT_FALSE(environment_->deliverPacket(request.data(), request.size(), -1));
    EXPECT_TRUE(log.contains("No tuntap handle!"));
    EXPECT_TRUE(tunnel.packets.empty());
}

TEST_F(TunDeviceTest, WriteReportsWhetherTheSystemTookThePacket) {
    const Bytes request = icmp_echo(7);
    LogCapture log;
    EXPECT_TRUE(device_->writePacket(request.data(), request.size()));
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(echo_reply_sequence(read_packet(device_->descriptor())), 7);

    // A device that is down refuses what is written to it.
    const std::string down = "ip link set " + std::string(device_->interfaceName()) + " down";
    ASSERT_EQ(std::system(down.c_str()), 0);
    EXPECT_FALSE(device_->writePacket(request.data(), request.size()));
    EXPECT_TRUE(log.contains("Packet Write returned -1 errno #5"));
}

// /dev/null in place of the driver: the open works, the device request does not.
TEST(TunDeviceFailure, RefusedDeviceRequestLeavesAnObjectWithoutDevice) {
    ASSERT_EQ(unshare(CLONE_NEWNS | CLONE_NEWNET), 0);
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    ASSERT_EQ(mount("/dev/null", "/dev/net/tun", nullptr, MS_BIND, nullptr), 0);
    PassLoop loop;
    LogCapture log;
    TunnelEnvironment environment(&loop, nlohmann::json::object());
    EXPECT_FALSE(environment.tunDevice()->isOpen());
    EXPECT_EQ(log.lines(), std::vector<std::string>{"Could not create tunnel device"});

    const Bytes request = icmp_echo(1);
    for (int i = 0; i < 2; ++i)
        EXPECT_FALSE(environment.deliverPacket(request.data(), request.size(), -1));
    EXPECT_EQ(log.lines().size(), 3u);
    EXPECT_TRUE(log.contains("No tuntap handle!"));
}

}  // namespace
