// The control connection of a channel: whole packets out, received bytes cut into packets with
// only an incomplete tail kept, and what a closed connection leaves behind.
#include "channel/bondingchannelcontrolconnection.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "channel_fixture.h"
#include "control_bytes.h"
#include "log_capture.h"

namespace {

using namespace control_bytes;
using Slot = SentPacketSlot;

constexpr size_t kReadBytes = 65536;  // the most one socket read hands over

struct ControlConnection : ChannelFixture {
    BondingChannelControlConnection& connection() { return *channel->controlConnection; }

    // As the socket does it: reads of at most 64 KiB, each followed by the end of its event.
    void receive(const Bytes& bytes) {
        for (size_t at = 0; at < bytes.size() && connection().descriptor() != -1;
             at += kReadBytes) {
            const size_t length = std::min(kReadBytes, bytes.size() - at);
            connection().onData(reinterpret_cast<const char*>(bytes.data() + at), int(length));
            tunnel.afterControlRead();
        }
    }

    void inFlight(uint16_t first, int count) {
        for (int i = 0; i < count; ++i)
            channel->packetTable[uint16_t(first + i)] = {Slot::kInFlight, 0xffff, 0, kStart};
    }
};

TEST_F(ControlConnection, HalfPacketDiesWithItsConnection) {
    connectControl();
    const Bytes response = text_packet(7, 1, 0xffff, R"({"a":1})");
    receive(Bytes(response.begin(), response.begin() + 9));
    EXPECT_EQ(channel->controlBufferFill, 9);

    LogCapture log;
    connection().closeIfOpen();
    EXPECT_TRUE(log.contains("/0 Connection closed"));
    EXPECT_EQ(channel->state, kChannelDisconnected);
    EXPECT_EQ(channel->controlBufferFill, 0);

    connectControl();
    receive(response);
    EXPECT_EQ(tunnel.remoteSettings, nlohmann::json::parse(R"({"a":1})"))
        << "read from its own first byte, not behind the old half";
}

TEST_F(ControlConnection, ClosingLogsOnlyWhereTheChannelWasInUse) {
    struct Case {
        int32_t state;
        bool logged;
    };
    for (const Case c : {Case{kChannelConnected, true}, Case{kChannelStalled, true},
                         Case{kChannelConnecting, true}, Case{kChannelHandshake, false},
                         Case{kChannelDisconnected, false}}) {
        connectControl();
        channel->state = c.state;
        LogCapture log;
        connection().closeIfOpen();
        EXPECT_EQ(log.contains("Connection closed"), c.logged) << c.state;
        EXPECT_EQ(channel->state, kChannelDisconnected);
        EXPECT_EQ(channel->lastAckTime, tunnel.now);
    }
}

TEST_F(ControlConnection, LargestPacketsArriveInPieces) {
    connectControl();
    const std::string longest = R"({"a":")" + std::string(0xffff - 8, 'x') + R"("})";
    ASSERT_EQ(longest.size(), 0xffffu);
    std::vector<uint16_t> all(0xffff);
    for (size_t n = 0; n < all.size(); ++n)
        all[n] = uint16_t(n);
    inFlight(0, 0xffff);

    receive(cat({text_packet(7, 1, 0xffff, longest), ack(2, all), values_request(3, 0)}));
    EXPECT_EQ(tunnel.remoteSettings["a"].get<std::string>().size(), 0xffffu - 8);
    int acked = 0;
    for (const Slot& slot : channel->packetTable)
        acked += slot.state == Slot::kAcked;
    EXPECT_EQ(acked, 0xffff);
    EXPECT_EQ(channel->controlBufferFill, 0);
    EXPECT_NE(connection().descriptor(), -1);
}

TEST_F(ControlConnection, UnreadableBytesFillingTheBufferCloseTheConnection) {
    connectControl();
    LogCapture log;
    receive(cat({head(1, 11), Bytes(BondingChannel::kControlBufferBytes, 0)}));
    EXPECT_TRUE(log.contains("control packet too big"));
    EXPECT_EQ(connection().descriptor(), -1);
    EXPECT_EQ(channel->state, kChannelDisconnected);
    EXPECT_EQ(channel->controlBufferFill, 0);
}

TEST_F(ControlConnection, AnyControlDataRevivesAStalledChannel) {
    connectControl();
    channel->state = kChannelStalled;
    tunnel.nextRebuildTime = 99;
    advance(5000);
    receive({0});
    EXPECT_EQ(channel->state, kChannelConnected);
    EXPECT_EQ(channel->lastAckTime, tunnel.now);
    EXPECT_EQ(tunnel.nextRebuildTime, 0u);
}

TEST_F(ControlConnection, PacketsAreBufferedWholeOrRefused) {
    const std::vector<uint8_t> packet(8, 0x55);
    EXPECT_FALSE(connection().sendControlPacket(packet.data(), 8, true)) << "no connection";

    connectControl();
    const std::vector<uint8_t> tooBig(EpollSSLSocket::kBufferBytes + 1, 0x11);
    EXPECT_FALSE(connection().sendControlPacket(tooBig.data(), int(tooBig.size()), false));
    EXPECT_FALSE(connection().sendControlPacket(packet.data(), -1, false));
    EXPECT_EQ(connection().bufferedBytes(), 0);

    const int almost = EpollSSLSocket::kBufferBytes - 8;
    ASSERT_TRUE(connection().sendControlPacket(tooBig.data(), almost, false));
    EXPECT_FALSE(connection().sendControlPacket(packet.data(), 9, false)) << "one byte over";
    EXPECT_EQ(connection().bufferedBytes(), almost);
    EXPECT_TRUE(connection().sendControlPacket(packet.data(), 8, false));
    EXPECT_EQ(connection().bufferedBytes(), EpollSSLSocket::kBufferBytes);
    EXPECT_NE(connection().descriptor(), -1) << "a refusal does not close";

    std::vector<uint8_t> received;
    for (int flush = 0; flush < 100 && connection().bufferedBytes() > 0; ++flush) {
        ASSERT_TRUE(connection().sendControlPacket(nullptr, 0, true));
        const std::vector<uint8_t> more = drainControl();
        received.insert(received.end(), more.begin(), more.end());
    }
    EXPECT_EQ(received.size(), size_t(EpollSSLSocket::kBufferBytes));
    EXPECT_EQ(std::vector<uint8_t>(received.end() - 8, received.end()), packet);
    EXPECT_EQ(tunnel.errors.takeReport(kStart), std::nullopt) << "no write error";
}

}  // namespace
