// The TCP data transport against the plain-TCP data peer (tests/peers/tcpdatapeer) on
// loopback: the upgrade, data both ways, split and bunched frames, refused replies, an
// oversized frame, a peer that goes away and one that never reads.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "channel/datapacketheader.h"
#include "log_capture.h"
#include "tcp_peer_fixture.h"

namespace {

TEST_F(TcpPeerTest, UpgradesAndCarriesDataBothWays) {
    LogCapture log;
    startPeer("echo");
    const std::string big(kUdpMaxPayload, 'b');
    bool sent = false;
    ASSERT_TRUE(connectAndRunUntil([&] {
        // The condition runs on every pass, so `sent` keeps the three packets from going out again
        // once they have been accepted.
        if (channel->state == kChannelConnected && !sent) {
            sent = channel->sendDataPacket(DataPacketHeader::kNoFlow, 0, nullptr, 0, true) &&
                   channel->sendDataPacket(7, 1, reinterpret_cast<const uint8_t*>("x"), 1, true) &&
                   channel->sendDataPacket(7, 2, reinterpret_cast<const uint8_t*>(big.data()),
                                           int32_t(big.size()), true);
        }
        // The peer sends one packet of its own, "hello", and echoes the three it was sent, which
        // makes four.
        return tunnel.delivered.size() == 4;
    }));
    EXPECT_TRUE(log.contains("t1/0 is now connected (TCP)"));
    const std::string request =
        "GET /TOKEN HTTP/1.1\r\nConnection: Upgrade\r\nHost: 127.0.0.1\r\n"
        "Upgrade: --Tarvik-Tunnel-TCP\r\nVersion: 0100\r\n\r\n";
    // Each line holds sequence, flow, fragment and payload size. Sequences start at 0, and 65535
    // is the flow number of a packet without a flow.
    EXPECT_EQ(record(), request + "frame 0 65535 0 0\nframe 1 7 1 1\nframe 2 7 2 1484\n");
    const std::vector<DeliveredPacket> back = {
        {2, 3, "hello"}, {0xFFFF, 0, ""}, {7, 1, "x"}, {7, 2, big}};
    EXPECT_EQ(tunnel.delivered, back);
    // Every delivered packet awaits an acknowledgement, the empty one included, while the sent
    // count covers only the channel's own three.
    EXPECT_EQ(channel->pendingAckCount, 4);
    EXPECT_EQ(channel->stats()->total.sent, 3u);
}

TEST_F(TcpPeerTest, FramesSplitIntoBytesAndBunchedInOneSegmentAreDelivered) {
    startPeer("split");
    ASSERT_TRUE(connectAndRunUntil([&] { return tunnel.delivered.size() == 8; }));
    // A payload of 1990 bytes with its 10-byte head makes 2000, the largest frame the reader
    // takes.
    std::vector<DeliveredPacket> expected = {
        {0xFFFF, 0, ""}, {3, 7, "abc"}, {4, 8, std::string(1990, 'x')}};
    // These five have 0, 100, 200, 300 and 400 bytes of payload, so the bunch begins with a frame
    // that is nothing but a head.
    for (uint32_t i = 0; i < 5; ++i)
        expected.push_back({5, i, std::string(i * 100, 'y')});
    EXPECT_EQ(tunnel.delivered, expected);
    EXPECT_EQ(channel->state, kChannelConnected);
}

// One way for the peer to misbehave: the mode it is started in, the log lines this must cause, and
// whether the upgrade succeeds first. The mode also becomes the test's name, so it may hold only
// letters, digits and underscores.
struct PeerFault {
    const char* mode;
    std::vector<std::string> lines;
    bool upgrades;
};

class TcpPeerFaultTest : public TcpPeerTest, public testing::WithParamInterface<PeerFault> {};

TEST_P(TcpPeerFaultTest, DisconnectsTheChannelWithItsLogLine) {
    const PeerFault& fault = GetParam();
    LogCapture log;
    startPeer(fault.mode);
    ASSERT_TRUE(connectAndRunUntil([&] { return channel->state == kChannelDisconnected; }));
    for (const std::string& line : fault.lines)
        EXPECT_TRUE(log.contains(line)) << line;
    // By its log line: the upgrade and the fault can come in one read, so the connected state
    // may never be seen between two passes.
    EXPECT_EQ(log.contains("t1/0 is now connected (TCP)"), fault.upgrades);
    // Even the fault that comes after a good upgrade must not hand anything to the tunnel.
    EXPECT_TRUE(tunnel.delivered.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Faults, TcpPeerFaultTest,
    testing::Values(
        PeerFault{"ok", {"TCP Handshake failed: 200: OK", "Server: x\\x01y\\r\\n"}, false},
        PeerFault{"garbage", {"Got bad TCP response \\x02\\r\\n\\r\\n"}, false},
        PeerFault{"longhead", {"TCP Handshake failed: reply head longer than 2000 bytes"}, false},
        PeerFault{"oversized", {"Got invalid tcp data packet!"}, true}),
    [](const testing::TestParamInfo<PeerFault>& info) { return std::string(info.param.mode); });

TEST_F(TcpPeerTest, PeerThatGoesAwayDisconnectsTheChannel) {
    startPeer("echo");
    ASSERT_TRUE(connectAndRunUntil([&] {
        // The peer is dropped only once the channel is connected, so the disconnect comes from
        // losing a working link and not from a failed connect.
        if (channel->state == kChannelConnected && peer_)
            peer_.reset();
        return !peer_ && channel->state == kChannelDisconnected;
    }));
}

TEST_F(TcpPeerTest, PeerThatNeverReadsMakesTheChannelRefuseWithBoundedQueue) {
    LogCapture log;
    startPeer("noread");
    const std::string payload(1400, 'q');
    // Only accepted packets advance the number, so a refused one is offered again under the same
    // fragment on the next pass.
    uint32_t fragment = 0;
    int refusedTicks = 0;
    size_t mostQueued = 0;
    ASSERT_TRUE(connectAndRunUntil([&] {
        if (channel->state != kChannelConnected)
            return false;
        // Up to 50 packets of 1400 bytes are 70000 bytes a pass, which soon fills the socket and
        // then the queue.
        for (int i = 0; i < 50; ++i) {
            if (!channel->sendDataPacket(1, fragment,
                                         reinterpret_cast<const uint8_t*>(payload.data()),
                                         int32_t(payload.size()), true)) {
                ++refusedTicks;
                // Stopping at the first refusal means the counter counts passes. Twenty of them
                // show that the channel goes on refusing without being closed.
                break;
            }
            ++fragment;
        }
        // Measured right after the burst, when the queue is at its longest in this pass.
        mostQueued = std::max(mostQueued, transport().connection().queuedBytes());
        return refusedTicks == 20;
    }));
    EXPECT_LE(mostQueued, BondingChannelTCPDataTransport::kMaxQueuedBytes);
    EXPECT_EQ(channel->state, kChannelConnected);
    EXPECT_NE(transport().connection().descriptor(), -1);
    // While the queue is full the channel offers no tokens, so senders are held back.
    EXPECT_EQ(channel->sendTokens, 0);
    EXPECT_TRUE(log.contains("TCP write queue full"));
}

// The loop must go on turning while the peer sends faster than the frames are handled.
TEST_F(TcpPeerTest, FloodingPeerLeavesTheLoopTurning) {
    startPeer("flood");
    tunnel.countOnly = true;
    int ticksWhileFlooded = 0;
    // The condition is called once per pass. If one read kept handling frames for as long as the
    // peer sends, these 100 passes would not come about.
    ASSERT_TRUE(connectAndRunUntil([&] {
        // The tunnel's acknowledgements would drain these.
        channel->pendingAckCount = 0;
        if (tunnel.deliveredCount > 0)
            ++ticksWhileFlooded;
        return ticksWhileFlooded == 100;
    })) << tunnel.deliveredCount
        << " delivered, " << ticksWhileFlooded << " passes";
    EXPECT_EQ(channel->state, kChannelConnected);
}

TEST_F(TcpPeerTest, ConnectFailureLeavesTheChannelWaitingInHandshake) {
    LogCapture log;
    // A port that was free a moment ago: nothing listens there.
    const int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // Port 0 lets the kernel choose. The number is read back before the probe is closed, and the
    // connect to it is then refused.
    ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length), 0);
    ::close(probe);
    tunnel.serverPort = std::to_string(ntohs(address.sin_port));
    // The failure changes no state, so the log line is the only sign to wait for.
    ASSERT_TRUE(connectAndRunUntil([&] { return log.contains("connect failed!"); }));
    // The channel isn't disconnected here; how long it may stay in this state is decided by its
    // own ticks.
    EXPECT_EQ(channel->state, kChannelHandshake);
}

}  // namespace
