// The test server's UDP peer taking a burst that its sender segmented late (UDP_SEGMENT): the
// kernel hands it over as one buffer, which the peer must split into the datagrams sent and check
// one by one. A second peer, keyed as the first one's client, checks what the first one framed.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "udppeer.h"
#include "wait_until.h"

namespace {

using udppeer::Bytes;

constexpr char kLoopback[] = "127.0.0.1";
constexpr size_t kPayload = 1000;
constexpr size_t kLastPayload = 300;  // a late-segmented burst may end short
constexpr size_t kDatagrams = 8;
constexpr int kReadMs = 2000;

// A port free now, with the one above it (the peer's foreign port), on loopback.
uint16_t free_port_pair() {
    for (int attempt = 0; attempt < 50; ++attempt) {
        const int a = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        inet_pton(AF_INET, kLoopback, &address.sin_addr);
        socklen_t size = sizeof address;
        bind(a, reinterpret_cast<sockaddr*>(&address), size);
        getsockname(a, reinterpret_cast<sockaddr*>(&address), &size);
        const uint16_t port = ntohs(address.sin_port);
        const int b = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        address.sin_port = htons(uint16_t(port + 1));
        const bool pair = port < 65535 && bind(b, reinterpret_cast<sockaddr*>(&address), size) == 0;
        close(a);
        close(b);
        if (pair)
            return port;
    }
    return 0;
}

sockaddr_in loopback(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    inet_pton(AF_INET, kLoopback, &address.sin_addr);
    return address;
}

Bytes payload(size_t size, uint8_t seed) {
    Bytes b(size);
    for (size_t i = 0; i < size; ++i)
        b[i] = uint8_t(seed + i * 13);
    return b;
}

struct Mode {
    const char* name;
    int hashMode;
    bool encrypted;
};

class UdpPeerBurst : public ::testing::TestWithParam<Mode> {
  protected:
    void SetUp() override {
        client_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const sockaddr_in any = loopback(0);
        ASSERT_EQ(bind(client_, reinterpret_cast<const sockaddr*>(&any), sizeof any), 0);
        for (std::unique_ptr<udppeer::UdpTestPeer>* peer : {&framer_, &checker_}) {
            const uint16_t port = free_port_pair();
            ASSERT_NE(port, 0);
            *peer = std::make_unique<udppeer::UdpTestPeer>(
                "/proc/self/ns/net", std::vector<std::string>{kLoopback}, port);
            ASSERT_TRUE((*peer)->ready()) << "needs root to enter a network namespace";
            ports_.push_back(port);
        }
        // The checker receives with the keys the framer sends with.
        udppeer::ChannelTerms terms{
            std::string(32, 'F'), std::string(32, 'f'), 0,
            GetParam().hashMode,  GetParam().encrypted, "client-session",
            std::string(32, 'c'), "server-session",     std::string(32, 's')};
        framer_->addChannel(terms);
        std::swap(terms.clientSession, terms.serverSession);
        std::swap(terms.clientChannelSession, terms.serverChannelSession);
        terms.handshakeToken = std::string(32, 'C');
        terms.replyToken = std::string(32, 'c');
        checker_->addChannel(terms);
        ASSERT_TRUE(link(0, std::string(32, 'F'), std::string(32, 'f')));
        ASSERT_TRUE(link(1, std::string(32, 'C'), std::string(32, 'c')));
    }
    void TearDown() override { close(client_); }

    // The handshake token to peer `which` and its answer back.
    bool link(size_t which, const std::string& token, const std::string& reply) {
        const sockaddr_in to = loopback(ports_[which]);
        sendto(client_, token.data(), token.size(), 0, reinterpret_cast<const sockaddr*>(&to),
               sizeof to);
        return read() == Bytes(reply.begin(), reply.end());
    }

    Bytes read() {
        pollfd p{client_, POLLIN, 0};
        if (poll(&p, 1, kReadMs) != 1)
            return {};
        Bytes b(udppeer::UdpTestPeer::kMaxDatagram);
        const ssize_t n = recv(client_, b.data(), b.size(), 0);
        b.resize(n > 0 ? size_t(n) : 0);
        return b;
    }

    // The framer's datagrams for `payloads`, as its client reads them.
    std::vector<Bytes> framed(const std::vector<Bytes>& payloads) {
        std::vector<Bytes> datagrams;
        for (size_t i = 0; i < payloads.size(); ++i) {
            EXPECT_TRUE(framer_->sendData(0, 7, uint32_t(100 + i), payloads[i]));
            datagrams.push_back(read());
        }
        return datagrams;
    }

    // All datagrams in one send, which the kernel segments at `segment` bytes.
    bool sendSegmented(const std::vector<Bytes>& datagrams) {
        Bytes all;
        for (const Bytes& d : datagrams)
            all.insert(all.end(), d.begin(), d.end());
        const auto segment = uint16_t(datagrams.front().size());
        sockaddr_in to = loopback(ports_[1]);
        iovec vector{all.data(), all.size()};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))] = {};
        msghdr message{};
        message.msg_name = &to;
        message.msg_namelen = sizeof to;
        message.msg_iov = &vector;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&message);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof segment);
        std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
        return sendmsg(client_, &message, 0) == ssize_t(all.size());
    }

    std::vector<Bytes> burstPayloads() {
        std::vector<Bytes> payloads;
        for (size_t i = 0; i < kDatagrams; ++i)
            payloads.push_back(payload(i + 1 < kDatagrams ? kPayload : kLastPayload, uint8_t(i)));
        return payloads;
    }

    int client_ = -1;
    std::vector<uint16_t> ports_;
    std::unique_ptr<udppeer::UdpTestPeer> framer_;
    std::unique_ptr<udppeer::UdpTestPeer> checker_;
};

TEST_P(UdpPeerBurst, SegmentedBurstIsCheckedDatagramByDatagram) {
    const std::vector<Bytes> payloads = burstPayloads();
    std::vector<Bytes> datagrams = framed(payloads);
    datagrams[3][datagrams[3].size() - 1] ^= 0x40;  // fails its own check, not its neighbours'
    ASSERT_TRUE(sendSegmented(datagrams));

    ASSERT_TRUE(wait_until([&] { return checker_->received(0).size() == kDatagrams - 1; }));
    const std::vector<udppeer::Received> got = checker_->received(0);
    for (size_t i = 0, at = 0; i < kDatagrams; ++i) {
        if (i == 3)
            continue;
        EXPECT_EQ(got[at].fragment, 100 + i);
        EXPECT_EQ(got[at].flow, 7);
        EXPECT_EQ(got[at].payload, payloads[i]) << "datagram " << i;
        ++at;
    }
    EXPECT_EQ(checker_->rejected(0), 1u);
}

// A delivery sees each payload deciphered in place, still whole when the burst's end runs.
TEST_P(UdpPeerBurst, DeliveredPayloadsStayValidUntilTheBurstEnds) {
    std::mutex mutex;
    std::vector<udppeer::Delivered> delivered;  // the peer's thread only
    std::vector<Bytes> atBurstEnd;
    checker_->deliverTo(
        [&](int, const udppeer::Delivered& packet) { delivered.push_back(packet); });
    checker_->afterBurst([&] {
        std::lock_guard lock(mutex);
        for (const udppeer::Delivered& d : delivered)
            atBurstEnd.emplace_back(d.payload, d.payload + d.length);
        delivered.clear();
    });
    const std::vector<Bytes> payloads = burstPayloads();
    ASSERT_TRUE(sendSegmented(framed(payloads)));
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard lock(mutex);
        return atBurstEnd.size() >= kDatagrams;
    }));
    std::lock_guard lock(mutex);
    EXPECT_EQ(atBurstEnd, payloads);
}

// A client that floods its token is answered each time, but what the peer keeps of it is bounded,
// and its data are still checked.
TEST_P(UdpPeerBurst, TokenFloodKeepsBoundedRecordsAndTheChannelWorking) {
    constexpr size_t kFlood = 5000;
    const std::string token(32, 'C');
    const sockaddr_in to = loopback(ports_[1]);
    size_t answered = 0;
    for (size_t i = 0; i < kFlood; ++i) {
        sendto(client_, token.data(), token.size(), 0, reinterpret_cast<const sockaddr*>(&to),
               sizeof to);
        answered += read().size() == token.size();
    }
    EXPECT_EQ(answered, kFlood);
    EXPECT_LE(checker_->tokenDatagrams().size(), 1024u);
    const std::vector<Bytes> payloads = burstPayloads();
    ASSERT_TRUE(sendSegmented(framed(payloads)));
    ASSERT_TRUE(wait_until([&] { return checker_->received(0).size() == kDatagrams; }));
}

INSTANTIATE_TEST_SUITE_P(Modes, UdpPeerBurst,
                         ::testing::Values(Mode{"encrypted", 0, true}, Mode{"hashed", 5, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
