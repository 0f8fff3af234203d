// The UDP and encrypted UDP transports between two veth links and the test server's UDP peer:
// the token exchange, data both ways for every hash mode, tampered, foreign and junk datagrams.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <random>
#include <set>
#include <thread>

#include "channel/bondingchannel.h"
#include "channel/bondingchanneldataclientudptransport.h"
#include "channel/bondingchanneldataudpclientsocket.h"
#include "log_capture.h"
#include "loop_call.h"
#include "tunnel/bondingtunnel.h"
#include "udp_path_name.h"
#include "udp_test_network.h"
#include "udppeer.h"
#include "wait_until.h"

namespace {

using udppeer::Bytes;
using Path = BondingChannelUDPSocket::Path;

udp_test::TwoLinkNetwork& network() {
    static udp_test::TwoLinkNetwork net;
    return net;
}

// Counts what the channels hand the flows and keeps the payloads.
class DeliveryTunnel : public BondingTunnel {
  public:
    using BondingTunnel::BondingTunnel;
    bool deliverToFlow(uint16_t flow, uint32_t fragment, const uint8_t* payload,
                       size_t length) override {
        delivered.push_back({uint16_t(0), flow, fragment, 0, Bytes(payload, payload + length)});
        return true;
    }
    std::vector<udppeer::Received> delivered;
};

std::string text32(char fill, int channel) {
    return std::string(31, fill) + char('a' + channel);
}

Bytes payload(size_t size, uint8_t seed) {
    Bytes b(size);
    for (size_t i = 0; i < size; ++i)
        b[i] = uint8_t(seed + i * 7);
    return b;
}

struct Link {
    std::unique_ptr<BondingChannel> channel;
    int peerChannel = -1;
};

class UdpTransport : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(network().ready()) << "needs root for network namespaces";
        // Started only now, so that the loop and its connect threads live in the client's
        // namespace.
        ASSERT_TRUE(loop.start());
        peer = std::make_unique<udppeer::UdpTestPeer>(
            network().serverNamespace(), std::vector<std::string>{udp_test::kServiceAddress},
            udp_test::kServerPort);
        ASSERT_TRUE(peer->ready());
    }

    void TearDown() override {
        call_on_loop(loop, [&] {
            for (Link& l : links)
                l.channel.reset();
        });
    }

    // Both channels through the handshake's key derivation and transport set-up, then connect.
    void start(int hashMode, bool encrypted, Path path, bool connect = true) {
        call_on_loop(loop, [&] {
            tunnel.localSession = std::string(32, 'L');
            tunnel.remoteSession = std::string(32, 'R');
            tunnel.udpHost = udp_test::kServiceAddress;
            tunnel.udpPort = std::to_string(udp_test::kServerPort);
            for (int i = 0; i < udp_test::kLinks; ++i) {
                Link& l = links[size_t(i)];
                l.channel = std::make_unique<BondingChannel>(&tunnel, uint32_t(i));
                BondingChannel& c = *l.channel;
                c.interface = udp_test::client_interface(i);
                c.localChannelSession = text32('l', i);
                c.remoteChannelSession = text32('r', i);
                c.hashFunction = select_packet_hash(hashMode);
                c.sendKeyBlock.derive(c.hashFunction, c.index, tunnel.localSession,
                                      c.localChannelSession);
                c.receiveKeyBlock.derive(c.hashFunction, c.index, tunnel.remoteSession,
                                         c.remoteChannelSession);
                c.state = kChannelHandshake;
                ASSERT_TRUE(c.createDataTransport(encrypted ? 2 : 0));
                static_cast<BondingChannelDataClientUDPTransport&>(*c.dataTransport)
                    .socket()
                    .limitPath(path);
                c.dataTransport->handshakeToken = text32('h', i);
                c.dataTransport->replyToken = text32('y', i);
                l.peerChannel = peer->addChannel(
                    {c.dataTransport->handshakeToken, c.dataTransport->replyToken, c.index,
                     hashMode, encrypted, tunnel.localSession, c.localChannelSession,
                     tunnel.remoteSession, c.remoteChannelSession});
                if (connect)
                    c.dataTransport->connect(c.interface, tunnel);
            }
        });
    }

    bool connected(int i) {
        return loop_eventually(
            loop, [&] { return links[size_t(i)].channel->state == kChannelConnected; });
    }

    bool send(int i, uint16_t flow, uint32_t fragment, const Bytes& bytes) {
        bool sent = false;
        call_on_loop(loop, [&] {
            BondingChannel& c = *links[size_t(i)].channel;
            sent = c.sendDataPacket(flow, fragment, bytes.data(), int32_t(bytes.size()), true);
            c.dataTransport->flush();
        });
        return sent;
    }

    size_t delivered() {
        size_t n = 0;
        call_on_loop(loop, [&] { n = tunnel.delivered.size(); });
        return n;
    }

    uint64_t receiveCounter(int i) {
        uint64_t n = 0;
        call_on_loop(loop, [&] { n = links[size_t(i)].channel->receiveCounter; });
        return n;
    }

    // Lets anything in flight arrive and be handled.
    void settle() {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        call_on_loop(loop, [] {});
    }

    EPollThread loop{"main", 5, true};
    DeliveryTunnel tunnel{&loop};
    std::unique_ptr<udppeer::UdpTestPeer> peer;
    std::array<Link, udp_test::kLinks> links;
};

struct Case {
    int hashMode;
    bool encrypted;
    Path path;
};

std::string case_name(const testing::TestParamInfo<Case>& info) {
    return "mode" + std::to_string(info.param.hashMode) + (info.param.encrypted ? "_sealed" : "") +
           "_" + path_name(info.param.path);
}

std::vector<Case> every_case() {
    std::vector<Case> cases;
    for (int mode = 0; mode <= kHashPoly1305; ++mode)
        for (bool encrypted : {false, true})
            for (Path path : {Path::Offload, Path::Batch, Path::Single})
                cases.push_back({mode, encrypted, path});
    return cases;
}

class UdpTransportModes : public UdpTransport, public testing::WithParamInterface<Case> {};

// Each channel proves its own link with the token, then its packets (a ping, small and largest
// payloads) reach the server intact under counters 0, 1, 2 ..., and the server's answers come
// back to the flows and are queued for acknowledgement.
TEST_P(UdpTransportModes, TokenExchangeThenDataBothWaysOnEachLink) {
    const Case c = GetParam();
    start(c.hashMode, c.encrypted, c.path);
    if (c.encrypted && c.hashMode == kHashNone) {
        settle();
        EXPECT_TRUE(peer->tokenDatagrams().empty()) << "unauthenticated encryption must not start";
        return;
    }
    const size_t largest = c.encrypted ? kEncryptedUdpMaxPayload : kUdpMaxPayload;
    const std::vector<Bytes> payloads = {{}, payload(1, 1), payload(100, 2), payload(largest, 3)};
    for (int i = 0; i < udp_test::kLinks; ++i) {
        ASSERT_TRUE(connected(i)) << "channel " << i;
        const sockaddr_in from = peer->clientAddress(links[size_t(i)].peerChannel);
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
        EXPECT_EQ(text, udp_test::client_address(i)) << "channel " << i << " left by another link";
    }
    for (int i = 0; i < udp_test::kLinks; ++i)
        for (size_t k = 0; k < payloads.size(); ++k) {
            const uint16_t flow = k == 0 ? DataPacketHeader::kNoFlow : uint16_t(10 + i);
            ASSERT_TRUE(send(i, flow, uint32_t(1000 * i + k), payloads[k]));
        }
    const size_t total = udp_test::kLinks * payloads.size();
    ASSERT_TRUE(wait_until([&] { return delivered() == total; })) << delivered();
    for (int i = 0; i < udp_test::kLinks; ++i) {
        const auto got = peer->received(links[size_t(i)].peerChannel);
        ASSERT_EQ(got.size(), payloads.size());
        for (size_t k = 0; k < got.size(); ++k) {
            EXPECT_EQ(got[k].counter, k);
            EXPECT_EQ(got[k].sequence, k);
            EXPECT_EQ(got[k].fragment, 1000 * i + k);
            EXPECT_EQ(got[k].flow, k == 0 ? DataPacketHeader::kNoFlow : 10 + i);
            EXPECT_EQ(got[k].payload, payloads[k]);
        }
        EXPECT_EQ(peer->rejected(links[size_t(i)].peerChannel), 0u);
        EXPECT_EQ(receiveCounter(i), payloads.size() - 1);
        call_on_loop(loop, [&] {
            EXPECT_EQ(links[size_t(i)].channel->pendingAckCount, int32_t(payloads.size()));
        });
    }
    call_on_loop(loop, [&] {
        for (const auto& d : tunnel.delivered)
            EXPECT_TRUE(std::find(payloads.begin(), payloads.end(), d.payload) != payloads.end());
    });
}

INSTANTIATE_TEST_SUITE_P(EveryMode, UdpTransportModes, testing::ValuesIn(every_case()), case_name);

class UdpTransportChecks : public UdpTransport, public testing::WithParamInterface<Case> {};

// One bit flipped anywhere a check covers, a datagram from the server's other port, or junk of
// any length: dropped, and the next genuine datagram is still read against the right counter.
TEST_P(UdpTransportChecks, TamperedForeignAndJunkDatagramsAreDropped) {
    const Case c = GetParam();
    start(c.hashMode, c.encrypted, c.path);
    ASSERT_TRUE(connected(0));
    const int p = links[0].peerChannel;
    peer->echo(false);
    ASSERT_TRUE(peer->sendData(p, 5, 1, payload(64, 9)));
    ASSERT_TRUE(wait_until([&] { return delivered() == 1; }));
    const uint64_t counter = receiveCounter(0);

    const size_t prefix = c.encrypted ? 16 : 8;
    const size_t length = prefix + 8 + 64;
    LogCapture log;
    // Tag or hash, sequence number, flow, fragment, first and last payload byte.
    for (size_t at : {size_t(0), prefix - 1, prefix, prefix + 1, prefix + 2, prefix + 7, prefix + 8,
                      length - 1})
        for (uint8_t mask : {uint8_t(0x01), uint8_t(0x80)})
            ASSERT_TRUE(peer->sendData(p, 5, 2, payload(64, 9), at, mask)) << at;
    ASSERT_TRUE(peer->sendData(p, 5, 3, payload(64, 9), {}, 0, true));
    std::mt19937 random(15);
    for (int k = 0; k < 2000; ++k) {
        Bytes junk(random() % 1700);
        for (auto& b : junk)
            b = uint8_t(random());
        ASSERT_TRUE(peer->sendRaw(p, junk));
    }
    ASSERT_TRUE(peer->sendRaw(p, Bytes(3000, 0x55)));
    settle();
    EXPECT_EQ(delivered(), 1u);
    EXPECT_EQ(receiveCounter(0), counter);
    EXPECT_LT(log.lines().size(), 3u) << "a dropped datagram must not log";

    ASSERT_TRUE(peer->sendData(p, 5, 4, payload(64, 9)));
    ASSERT_TRUE(wait_until([&] { return delivered() == 2; }));
    call_on_loop(loop, [&] { EXPECT_EQ(tunnel.delivered.back().fragment, 4u); });
}

// Mode 4's checksum keeps only its last eight bytes and reconverges after a change, so it
// catches no tampering; mode 3 checks nothing.
INSTANTIATE_TEST_SUITE_P(CheckedModes, UdpTransportChecks,
                         testing::Values(Case{0, false, Path::Single}, Case{2, false, Path::Batch},
                                         Case{5, false, Path::Offload}, Case{1, false, Path::Batch},
                                         Case{5, true, Path::Single}, Case{2, true, Path::Offload}),
                         case_name);

// Until the reply token comes the channel stays in its handshake: the token went out once,
// from the channel's own link; odd lengths log once, a wrong 32-byte token and data are ignored.
TEST_F(UdpTransport, ChannelWaitsInHandshakeUntilTheReplyToken) {
    peer->answerTokens(false);
    start(2, false, Path::Offload);
    const int p = links[0].peerChannel;
    ASSERT_TRUE(wait_until([&] { return peer->linked(p); }));
    LogCapture log;
    for (int k = 0; k < 100; ++k)
        ASSERT_TRUE(peer->sendRaw(p, Bytes(31, 'y')));
    ASSERT_TRUE(peer->sendRaw(p, Bytes(32, 'x')));
    ASSERT_TRUE(peer->sendData(p, 5, 1, payload(20, 1)));
    settle();
    call_on_loop(loop, [&] { EXPECT_EQ(links[0].channel->state, kChannelHandshake); });
    EXPECT_EQ(delivered(), 0u);
    const auto lines = log.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "invalid handshake response length"), 1);
    std::vector<udppeer::Datagram> tokens = peer->tokenDatagrams();
    ASSERT_EQ(tokens.size(), 2u) << "one token per channel";

    call_on_loop(loop, [&] { links[0].channel->udpRecvBufferSize = 1 << 18; });
    ASSERT_TRUE(peer->sendRaw(p, Bytes(links[0].channel->dataTransport->replyToken.begin(),
                                       links[0].channel->dataTransport->replyToken.end())));
    ASSERT_TRUE(connected(0));
    EXPECT_TRUE(log.contains(" is now connected"));
    EXPECT_TRUE(log.contains(" UDP Socket Buffer Resize: "));
}

// A session reset while a channel is stalled takes its counters back to 0, but its transport
// keeps its keys: the transport refuses those counters instead of reusing a key stream.
TEST_F(UdpTransport, SessionResetWhileStalledNeverRepeatsKeyAndCounter) {
    start(2, true, Path::Single);
    ASSERT_TRUE(connected(0));
    const int p = links[0].peerChannel;
    peer->echo(false);
    for (uint32_t k = 0; k < 5; ++k)
        ASSERT_TRUE(send(0, 1, k, payload(40, uint8_t(k))));
    call_on_loop(loop, [&] {
        links[0].channel->state = kChannelStalled;
        links[0].channel->resetState();
    });
    for (uint32_t k = 0; k < 5; ++k)
        EXPECT_FALSE(send(0, DataPacketHeader::kNoFlow, 0, {}));
    settle();
    const auto got = peer->received(p);
    ASSERT_EQ(got.size(), 5u);
    std::set<uint64_t> counters;
    for (const auto& r : got)
        EXPECT_TRUE(counters.insert(r.counter).second) << "counter " << r.counter << " twice";
}

}  // namespace
