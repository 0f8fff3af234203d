#include "tunnel/bondingtunneldevice.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "log_capture.h"
#include "recording_tunnel.h"
#include "tun_test_network.h"
#include "tunnel/tunnelenvironment.h"

namespace {

using namespace tun_test;

constexpr int kQueuedRequests = 40;
constexpr uint8_t kFloodHost = 77;
constexpr uint16_t kFloodDevicePort = 9000;
constexpr int kFloodDatagrams = 3000;  // well past one queue's 500
constexpr int kPings = 10;

// Prefix, IPv4 and UDP headers from 10.9.0.<sourceHost>:sourcePort to the device's
// destinationPort, without payload (UDP checksum 0: none).
Bytes udp_packet(uint8_t sourceHost, uint16_t sourcePort, uint16_t destinationPort) {
    Bytes b = icmp_echo(0, sourceHost, 0);
    uint8_t* ip = &b[kPrefixBytes];
    ip[9] = 17;
    tun_test::store_be16(ip + 10, 0);
    tun_test::store_be16(ip + 10, internet_checksum(ip, kIpv4HeaderBytes));
    uint8_t* udp = ip + kIpv4HeaderBytes;
    tun_test::store_be16(udp, sourcePort);
    tun_test::store_be16(udp + 2, destinationPort);
    tun_test::store_be16(udp + 4, 8);
    tun_test::store_be16(udp + 6, 0);
    return b;
}

int sent_datagrams(int count, uint16_t toPort) {
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(toPort);
    to.sin_addr.s_addr = htonl(0x0a090000u | kFloodHost);
    sockaddr_in from = to;
    from.sin_port = htons(kFloodDevicePort);
    from.sin_addr.s_addr = htonl(0x0a090001u);
    int sent = 0;
    if (bind(s, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0) {
        const uint8_t byte = 0;
        for (int i = 0; i < count; ++i)
            sent += sendto(s, &byte, 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) == 1;
    }
    close(s);
    return sent;
}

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

    // One turn of every queue, outside the loop (which runs only once).
    void readEveryQueue() {
        const epoll_event readable{EPOLLIN, {}};
        for (size_t queue = 0; queue < device_->queueCount(); ++queue)
            device_->onQueueEvent(readable, queue);
    }

    PassLoop loop_;
    std::unique_ptr<TunnelEnvironment> environment_;
    BondingTunnelDevice* device_ = nullptr;
};

TEST_F(TunDeviceTest, KernelAnswersAnEchoRequestAndEachEventReadsAtMost32Replies) {
    RecordingTunnel tunnel(&loop_, "client");
    environment_->addTunnel(&tunnel);
    // The conversation's first reply comes before the kernel has learnt its queue.
    sendEchoRequests(1);
    readEveryQueue();
    tunnel.packets.clear();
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
    EXPECT_TRUE(read_packet(queues_of(*device_), 0).empty());
}

// The kernel keeps a conversation on the queue its packets from the tunnel were written to; a
// flood on one queue loses its excess there, and pings on another lose nothing.
TEST_F(TunDeviceTest, AFloodOverflowsOnlyItsOwnQueue) {
    ASSERT_EQ(device_->queueCount(), EpollTuntap::kTunQueues);
    RecordingTunnel tunnel(&loop_, "client");
    environment_->addTunnel(&tunnel);
    sendEchoRequests(1);
    readEveryQueue();
    const Bytes echo = icmp_echo(1);
    const int echoQueue = device_->queueFor(echo.data(), echo.size());
    uint16_t floodPort = 40000;
    Bytes pin = udp_packet(kFloodHost, floodPort, kFloodDevicePort);
    while (device_->queueFor(pin.data(), pin.size()) == echoQueue)
        pin = udp_packet(kFloodHost, ++floodPort, kFloodDevicePort);
    ASSERT_TRUE(device_->writePacket(pin.data(), pin.size()));
    readEveryQueue();
    tunnel.packets.clear();
    ASSERT_EQ(sent_datagrams(kFloodDatagrams, floodPort), kFloodDatagrams);
    sendEchoRequests(kPings);
    loop_.runPasses(200, [&] { return false; });

    int replies = 0;
    for (const Bytes& packet : tunnel.packets)
        replies += echo_reply_sequence(packet) > 0;
    EXPECT_EQ(replies, kPings);
    EXPECT_LT(tunnel.packets.size(), size_t{kFloodDatagrams}) << "the flood's queue never filled";
}

// What the tunnel writes back goes to the queue the kernel chose for the conversation, so the
// kernel never moves it to another queue.
TEST_F(TunDeviceTest, AConversationIsWrittenToTheQueueItWasReadFrom) {
    RecordingTunnel tunnel(&loop_, "client");
    environment_->addTunnel(&tunnel);
    const uint16_t port = 41000;
    ASSERT_EQ(sent_datagrams(1, port), 1);
    std::vector<pollfd> queues;
    for (int queue : queues_of(*device_))
        queues.push_back({queue, POLLIN, 0});
    ASSERT_EQ(poll(queues.data(), queues.size(), 1000), 1);
    const int readFrom = std::find_if(queues.begin(), queues.end(), [](const pollfd& p) {
                             return p.revents != 0;
                         })->fd;
    readEveryQueue();
    ASSERT_EQ(tunnel.packets.size(), 1u);
    const Bytes answer = udp_packet(kFloodHost, port, kFloodDevicePort);
    EXPECT_EQ(device_->queueFor(answer.data(), answer.size()), readFrom);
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
    EXPECT_EQ(echo_reply_sequence(read_packet(queues_of(*device_))), 7);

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
