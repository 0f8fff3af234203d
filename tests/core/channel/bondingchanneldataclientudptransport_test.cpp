// The UDP transports over loopback: datagram sizes, the send queue, and the receive checks with
// the counters they must leave alone.
#include "channel/bondingchanneldataclientudptransport.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "log_capture.h"
#include "transport_pair.h"

namespace {

struct SizeCase {
    int transportMode;
    size_t largest;
    size_t head;
};

class UdpSizes : public TransportPair, public testing::WithParamInterface<SizeCase> {};

// The largest payload fills a 1500-byte datagram, one more byte is refused with a log line and
// nothing sent; a ping is the bare head.
TEST_P(UdpSizes, LargestPayloadFillsADatagramAndOneMoreIsRefused) {
    const SizeCase s = GetParam();
    build(s.transportMode, 2, Path::Single);
    ASSERT_TRUE(send(0, 1, s.largest));
    EXPECT_EQ(peek(1).size(), 1500u);
    drop(1);
    LogCapture log;
    EXPECT_FALSE(send(0, 2, s.largest + 1));
    EXPECT_TRUE(log.contains("packet buffer too small!"));
    EXPECT_TRUE(peek(1).empty());
    ASSERT_TRUE(send(0, 0, 0, DataPacketHeader::kNoFlow));
    EXPECT_EQ(peek(1).size(), s.head);
    receive(1);
    EXPECT_EQ(tunnels[1]->delivered, 1u);
    EXPECT_EQ(tunnels[1]->lastLength, 0u);
}

INSTANTIATE_TEST_SUITE_P(Transports, UdpSizes,
                         testing::Values(SizeCase{0, kUdpMaxPayload, 16},
                                         SizeCase{2, kEncryptedUdpMaxPayload, 24}),
                         [](const testing::TestParamInfo<SizeCase>& info) {
                             return transport_case_name(info.param.transportMode, 2);
                         });

using UdpQueue = TransportPair;

// On the default path nothing leaves before a flush; the 33rd datagram first writes out the 32
// queued ones, which arrive in their order.
TEST_F(UdpQueue, ThirtyThirdDatagramFlushesTheQueueInOrder) {
    build(0, 0, Path::Offload);
    auto& socket = transport(0).socket();
    for (uint32_t i = 0; i < 32; ++i)
        ASSERT_TRUE(send(0, i, 10));
    EXPECT_EQ(socket.queued(), 32u);
    EXPECT_TRUE(peek(1).empty());
    ASSERT_TRUE(send(0, 32, 10));
    EXPECT_EQ(socket.queued(), 1u);
    receive(1);
    EXPECT_EQ(tunnels[1]->delivered, 32u);
    EXPECT_EQ(tunnels[1]->lastFragment, 31u);
    transport(0).flush();
    EXPECT_EQ(socket.queued(), 0u);
    receive(1);
    EXPECT_EQ(tunnels[1]->delivered, 33u);
    EXPECT_EQ(channels[1]->receiveCounter, 32u);
}

// A closed socket refuses at once and drops what was queued.
TEST_F(UdpQueue, ClosedSocketRefusesAndDropsTheQueue) {
    build(2, 2, Path::Offload);
    ASSERT_TRUE(send(0, 1, 10));
    transport(0).close();
    EXPECT_FALSE(transport(0).socket().flushSendQueue());
    EXPECT_EQ(transport(0).socket().queued(), 0u);
    EXPECT_FALSE(send(0, 2, 10));
}

struct CheckCase {
    int transportMode;
    int hashMode;
};

class UdpChecks : public TransportPair, public testing::WithParamInterface<CheckCase> {};

// A damaged datagram leaves the receive counter and a stalled channel's state alone, so the
// genuine one behind it is still read against the right counter; the genuine one unstalls.
TEST_P(UdpChecks, DamagedDatagramChangesNothing) {
    build(GetParam().transportMode, GetParam().hashMode, Path::Single);
    for (uint32_t i = 0; i < 3; ++i) {
        ASSERT_TRUE(send(0, i, 50));
        receive(1);
    }
    ASSERT_EQ(channels[1]->receiveCounter, 2u);
    channels[1]->state = kChannelStalled;
    ASSERT_TRUE(send(0, 3, 50));
    std::vector<uint8_t> genuine = peek(1);
    drop(1);
    for (size_t at : {size_t(0), genuine.size() / 2, genuine.size() - 1}) {
        std::vector<uint8_t> damaged = genuine;
        damaged[at] ^= 0x10;
        inject(1, damaged);
        receive(1);
        EXPECT_EQ(tunnels[1]->delivered, 3u) << "byte " << at;
    }
    inject(1, std::vector<uint8_t>(genuine.begin(), genuine.begin() + 10));
    receive(1);
    EXPECT_EQ(channels[1]->receiveCounter, 2u);
    EXPECT_EQ(channels[1]->state, kChannelStalled);
    inject(1, genuine);
    receive(1);
    EXPECT_EQ(tunnels[1]->delivered, 4u);
    EXPECT_EQ(channels[1]->receiveCounter, 3u);
    EXPECT_EQ(channels[1]->state, kChannelConnected);
    // The transport does not refuse repeats: the same datagram passes again.
    inject(1, genuine);
    receive(1);
    EXPECT_EQ(tunnels[1]->delivered, 5u);
}

INSTANTIATE_TEST_SUITE_P(Checks, UdpChecks,
                         testing::Values(CheckCase{0, 0}, CheckCase{0, 2}, CheckCase{0, 5},
                                         CheckCase{2, 0}, CheckCase{2, 5}),
                         [](const testing::TestParamInfo<CheckCase>& info) {
                             return transport_case_name(info.param.transportMode,
                                                        info.param.hashMode);
                         });

class UdpFlood : public TransportPair, public testing::WithParamInterface<TransportPair::Path> {};

// A flood is read at most kMaxReadsPerEvent datagrams per readiness event, so the loop gets
// back to its other work; what is left waits for the next event. A coalesced buffer is read
// whole, so with receive offload the bound is passed by less than one call's buffers.
TEST_P(UdpFlood, OneEventReadsABoundedNumberOfDatagrams) {
    build(0, 2, GetParam());
    const int room = 8 << 20;
    // Beyond the system's limit only with CAP_NET_ADMIN; without it the flood overflows the
    // buffer and the test has nothing to show.
    if (setsockopt(transport(1).socket().descriptor(), SOL_SOCKET, SO_RCVBUFFORCE, &room,
                   sizeof room) != 0)
        GTEST_SKIP() << "no receive buffer of " << room << " bytes: errno " << errno;
    constexpr uint32_t kFlood = 1000;
    for (uint32_t i = 0; i < kFlood; ++i)
        ASSERT_TRUE(send(0, i, 20));
    transport(0).flush();
    receive(1);
    constexpr size_t kBound = BondingChannelUDPSocket::kMaxReadsPerEvent;
    if (tunnels[1]->delivered < kBound)
        GTEST_SKIP() << "the receive buffer held fewer than " << kBound << " datagrams";
    if (transport(1).socket().receivePath() == Path::Offload) {
        EXPECT_LT(tunnels[1]->delivered, kBound + BondingChannelUDPSocket::kCoalescedReads *
                                                      BondingChannelUDPSocket::kBatch);
    } else {
        EXPECT_EQ(tunnels[1]->delivered, kBound);
    }
    while (tunnels[1]->delivered < kFlood) {
        const uint64_t before = tunnels[1]->delivered;
        receive(1);
        ASSERT_GT(tunnels[1]->delivered, before);
    }
    EXPECT_EQ(tunnels[1]->lastFragment, kFlood - 1);
}

INSTANTIATE_TEST_SUITE_P(Paths, UdpFlood,
                         testing::Values(TransportPair::Path::Offload, TransportPair::Path::Batch,
                                         TransportPair::Path::Single),
                         [](const testing::TestParamInfo<TransportPair::Path>& info) {
                             return std::string(path_name(info.param));
                         });

using UdpReplay = TransportPair;

// A genuine old datagram replayed 32767 behind passes its check (repeats are not refused) but
// must not pull the receive counter back: the packets after it would all fail their check.
TEST_F(UdpReplay, OldDatagramReplayedDoesNotDesynchroniseTheReceiver) {
    build(0, 2, Path::Single);
    channels[0]->sendCounter = 100000;
    channels[1]->receiveCounter = 99999;
    ASSERT_TRUE(send(0, 1, 20));
    const std::vector<uint8_t> old = peek(1);
    receive(1);
    channels[0]->sendCounter = 132767;
    channels[0]->windowTail = uint16_t(132767);
    ASSERT_TRUE(send(0, 2, 20));
    receive(1);
    ASSERT_EQ(channels[1]->receiveCounter, 132767u);
    inject(1, old);
    receive(1);
    EXPECT_EQ(tunnels[1]->delivered, 3u);
    EXPECT_EQ(channels[1]->receiveCounter, 132767u);
    ASSERT_TRUE(send(0, 3, 20));
    receive(1);
    EXPECT_EQ(tunnels[1]->delivered, 4u);
    EXPECT_EQ(tunnels[1]->lastFragment, 3u);
}

using UdpRefusal = TransportPair;

// Without a packet hash the one-time MAC keys would be public: the encrypted transport does not
// start, so the channel never sends forgeable datagrams.
TEST_F(UdpRefusal, EncryptionWithoutPacketHashDoesNotStart) {
    CountingTunnel& t = *tunnels[0];
    t.udpHost = "127.0.0.1";
    t.udpPort = "9";
    channels[0] = std::make_unique<BondingChannel>(&t, 1);
    channels[0]->hashFunction = packet_hash_none;
    ASSERT_TRUE(channels[0]->createDataTransport(int(TransportMode::EncryptedUdp)));
    LogCapture log;
    channels[0]->dataTransport->connect("", t);
    EXPECT_TRUE(log.contains("refuses encryption with packet hash mode 3"));
    EXPECT_FALSE(transport(0).socket().connecting());
    EXPECT_FALSE(send(0, 1, 10));
}

// A datagram the tunnel refuses ends the read; the rest of that batch is lost.
TEST_F(UdpRefusal, RefusedPacketEndsTheBatch) {
    build(0, 2, Path::Offload);
    for (uint32_t i = 0; i < 5; ++i)
        ASSERT_TRUE(send(0, i, 10));
    transport(0).flush();
    tunnels[1]->accept = false;
    receive(1);
    EXPECT_EQ(tunnels[1]->delivered, 1u);
    tunnels[1]->accept = true;
    receive(1);
    EXPECT_EQ(tunnels[1]->delivered, 1u);
}

}  // namespace
