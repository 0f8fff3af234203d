// The proxy flows and their sessions without a network: local connections are socket pairs,
// the far end is a flow that keeps what it receives, and its packets are handed to our flows
// directly. Everything that touches the sessions runs on their started loop.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "loop_call.h"
#include "proxy_pair.h"
#include "socket_test_data.h"
#include "tunnel/flowgroup.h"
#include "tunnel/proxydestination.h"

namespace {

constexpr uint32_t kCacheBuffers = 8192;
constexpr uint16_t kFirstIndex = kMaxProxySessions - 1;
constexpr uint64_t kSecondUs = 1000000;

class ProxyFlowTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(loop.start());
        call_on_loop(loop, [&] {
            ASSERT_TRUE(cache.resize(kCacheBuffers));
            tunnel = std::make_unique<ProxyTestTunnel>(&loop, &cache, queueLength);
            sink = std::make_unique<ProxyPacketSink>(group, *tunnel, cache);
            now = tunnel->now;
        });
    }
    void TearDown() override {
        call_on_loop(loop, [&] {
            sink.reset();
            tunnel.reset();
        });
        loop.stop();
        loop.join();
        for (int fd : apps)
            ::close(fd);
    }

    BondingProxyClientFlow& client() { return tunnel->client(); }

    // A local connection that the client flow takes as its next session; the application's end.
    int openLocal(int sendBuffer = 0) {
        int pair[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        if (sendBuffer > 0)
            setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
        call_on_loop(loop,
                     [&] { EXPECT_TRUE(client().openLocalSession(&loop, pair[1], destination)); });
        apps.push_back(pair[0]);
        pump();
        return pair[0];
    }

    // One packet of the far end for session `tag` of `flow`.
    void fromPeer(uint16_t tag, uint16_t flags, const std::string& data = {},
                  BondingProxyFlow* flow = nullptr) {
        std::string packet(kProxyFlagsBytes, '\0');
        store_proxy_flags(reinterpret_cast<uint8_t*>(packet.data()), flags);
        packet += data;
        call_on_loop(loop, [&] {
            (flow != nullptr ? *flow : client())
                .onPacket(reinterpret_cast<const uint8_t*>(packet.data()), packet.size(), tag);
        });
    }

    // The flows' periodic work at the test's clock, then what they wrote to the far end.
    void pump(int times = 1) {
        call_on_loop(loop, [&] {
            for (int i = 0; i < times; ++i) {
                client().sendSessionData(now);
                tunnel->server().sendSessionData(now);
            }
            carry(client(), *sink);
            carry(tunnel->server(), *sink);
        });
    }

    // Until the far end holds `n` packets with `flag` for `tag`.
    bool sinkGets(uint16_t flag, uint16_t tag, size_t n = 1) {
        return loop_eventually(loop, [&] {
            client().sendSessionData(now);
            carry(client(), *sink);
            return sink->count(flag, tag) >= n;
        });
    }

    uint16_t freeIndexes() {
        uint16_t n = 0;
        call_on_loop(loop, [&] { n = client().freeIndexes(); });
        return n;
    }

    EPollThread loop{"main", 1, true};
    PacketCache cache;
    FlowGroup group;
    uint32_t queueLength = 12000;
    std::unique_ptr<ProxyTestTunnel> tunnel;
    std::unique_ptr<ProxyPacketSink> sink;
    sockaddr_in destination = [] {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(8080);
        a.sin_addr.s_addr = htonl(0x0a000005);
        return a;
    }();
    uint64_t now = 0;
    std::vector<int> apps;
};

std::string read_some(int fd, size_t bytes) {
    std::string got;
    char buffer[65536];
    while (got.size() < bytes) {
        const ssize_t n = recv(fd, buffer, std::min(sizeof buffer, bytes - got.size()), 0);
        if (n <= 0)
            break;
        got.append(buffer, size_t(n));
    }
    return got;
}

size_t lines_with(const LogCapture& log, const std::string& part) {
    const auto lines = log.lines();
    return size_t(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.find(part) != std::string::npos;
    }));
}

// What a packet for a session that does not exist, or a bad Open, is answered with.
TEST_F(ProxyFlowTest, UnknownSessionsAndRefusedOpensAreAnswered) {
    const std::string destination16(kProxyDestinationBytes, '\0');
    auto ipv4 = [](uint32_t address, uint16_t port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(address);
        return std::string(reinterpret_cast<const char*>(&a), sizeof a);
    };
    struct Case {
        uint16_t tag;
        uint16_t flags;
        std::string data;
        uint16_t answer;  // 0: none
    } const cases[] = {
        {5, 0, "abc", kProxyClose},
        {6, kProxyClose, "", kProxyClosed},
        {7, kProxyClosed, "", 0},
        {8, kProxyPause, "", kProxyClose},
        {1024, kProxyOpen, ipv4(0x0a000001, 80), kProxyClose},  // no such index
        {9, kProxyOpen, ipv4(0x0a000001, 80).substr(0, 8), kProxyClose},
        {10, kProxyOpen, ipv4(0x0a000001, 80) + "xx", kProxyClose},
        {11, kProxyOpen, ipv4(0x7f000001, 5113), kProxyClose},
        {12, kProxyOpen, ipv4(0xa9fe0101, 80), kProxyClose},
        {13, kProxyOpen, ipv4(0, 80), kProxyClose},
    };
    for (const Case& c : cases)
        fromPeer(c.tag, c.flags, c.data, &tunnel->server());
    pump();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tag);
        size_t answers = 0;
        for (const ProxyRecord& r : sink->received)
            if (r.tag == c.tag) {
                ++answers;
                EXPECT_EQ(r.flags, c.answer);
            }
        EXPECT_EQ(answers, c.answer != 0 ? 1u : 0u);
    }
    // A record too short for the flags stops the stream.
    LogCapture log;
    const uint8_t one = 0;
    call_on_loop(loop, [&] { EXPECT_FALSE(tunnel->server().onPacket(&one, 1, 3)); });
    EXPECT_TRUE(log.contains("Invalid packet size 1"));
}

// The destination check on its own: the unit's own service ports only on its own addresses.
TEST(ProxyDestinationTest, RefusesLoopbackLinkLocalUnspecifiedAndOwnServicePorts) {
    auto at = [](const char* text, uint16_t port) {
        sockaddr_in a{};
        a.sin_port = htons(port);
        inet_pton(AF_INET, text, &a.sin_addr);
        return a;
    };
    const std::vector<uint16_t> own{5113, 8443};
    EXPECT_EQ(proxy_destination_refusal(at("127.5.0.1", 80), own), "loopback address");
    EXPECT_EQ(proxy_destination_refusal(at("169.254.19.1", 80), own), "link-local address");
    EXPECT_EQ(proxy_destination_refusal(at("0.0.0.0", 80), own), "unspecified address");
    EXPECT_EQ(proxy_destination_refusal(at("192.0.2.7", 5113), own), "") << "not our address";
    EXPECT_EQ(proxy_destination_refusal(at("192.0.2.7", 80), own), "");
}

TEST_F(ProxyFlowTest, SessionsTakeIndexesFromTheTopAndReadOnlyOnceConfirmed) {
    const int first = openLocal();
    const int second = openLocal();
    ASSERT_EQ(sink->count(kProxyOpen, kFirstIndex), 1u);
    ASSERT_EQ(sink->count(kProxyOpen, kFirstIndex - 1), 1u);
    EXPECT_EQ(sink->data[kFirstIndex],
              std::string(reinterpret_cast<const char*>(&destination), sizeof destination));
    // Nothing is read before the far end's Open confirms the connection.
    ASSERT_EQ(send(first, "abc", 3, 0), 3);
    pump(5);
    EXPECT_EQ(sink->count(0, kFirstIndex), 0u);
    fromPeer(kFirstIndex, kProxyOpen);
    ASSERT_TRUE(sinkGets(0, kFirstIndex));
    EXPECT_EQ(sink->data[kFirstIndex].substr(sizeof destination), "abc");
    // The far end could not connect the second: the session ends and its index comes back first.
    fromPeer(kFirstIndex - 1, kProxyClose);
    pump();
    EXPECT_EQ(sink->count(kProxyClosed, kFirstIndex - 1), 1u);
    char byte;
    EXPECT_EQ(recv(second, &byte, 1, 0), 0);
    EXPECT_EQ(freeIndexes(), kMaxProxySessions - 1);
    openLocal();
    EXPECT_EQ(sink->count(kProxyOpen, kFirstIndex - 1), 2u) << "the freed index again";
}

TEST_F(ProxyFlowTest, SlowLocalReaderPausesTheFarEndOnceAndResumesItOnceDrained) {
    const int app = openLocal(4096);
    fromPeer(kFirstIndex, kProxyOpen);
    const std::string piece(16000, 'p');
    for (int i = 0; i < 8; ++i)
        fromPeer(kFirstIndex, 0, piece);
    pump();
    EXPECT_EQ(sink->count(kProxyPause, kFirstIndex), 1u);
    EXPECT_EQ(sink->count(kProxyResume, kFirstIndex), 0u);
    EXPECT_EQ(read_some(app, 8 * piece.size()), std::string(8 * piece.size(), 'p'));
    ASSERT_TRUE(sinkGets(kProxyResume, kFirstIndex));
    EXPECT_EQ(sink->count(kProxyPause, kFirstIndex), 1u);
    EXPECT_EQ(sink->count(kProxyResume, kFirstIndex), 1u);
}

// The queue that made us pause the far end drains in later writes, before its writable event
// comes: the far end is resumed all the same.
TEST_F(ProxyFlowTest, QueueDrainedByLaterWritesStillResumesTheFarEnd) {
    const int app = openLocal(4096);
    fromPeer(kFirstIndex, kProxyOpen);
    const auto packet = [](const std::string& data) {
        return std::string(kProxyFlagsBytes, '\0') + data;
    };
    const std::string piece = packet(std::string(16000, 'p'));
    const std::string one = packet("q");
    std::string received;
    size_t ones = 0;
    call_on_loop(loop, [&] {
        const auto bytes = [](const std::string& p) {
            return reinterpret_cast<const uint8_t*>(p.data());
        };
        for (int i = 0; i < 8; ++i)
            client().onPacket(bytes(piece), piece.size(), kFirstIndex);
        // All on the loop's thread: the writable event cannot come in between.
        const BondingProxySession* session = client().sessionAt(kFirstIndex);
        while (session->queuedBytes() > 0 && ones < 100000) {
            char buffer[65536];
            ssize_t n;
            while ((n = recv(app, buffer, sizeof buffer, MSG_DONTWAIT)) > 0)
                received.append(buffer, size_t(n));
            client().onPacket(bytes(one), one.size(), kFirstIndex);
            ++ones;
        }
    });
    received += read_some(app, 8 * 16000 + ones - received.size());
    EXPECT_EQ(received, std::string(8 * 16000, 'p') + std::string(ones, 'q'));
    EXPECT_TRUE(sinkGets(kProxyResume, kFirstIndex));
    EXPECT_EQ(sink->count(kProxyPause, kFirstIndex), 1u);
}

// A far end that does not heed our Pause loses the connection at the session's bound, the flow
// goes on.
TEST_F(ProxyFlowTest, PeerThatIgnoresPauseLosesTheConnectionAtTheBound) {
    const int app = openLocal(4096);
    fromPeer(kFirstIndex, kProxyOpen);
    LogCapture log;
    const std::string piece(16000, 'p');
    for (size_t sent = 0; sent <= BondingProxySession::kMaxPeerQueuedBytes + 300000;
         sent += piece.size())
        fromPeer(kFirstIndex, 0, piece);
    pump();
    EXPECT_EQ(sink->count(kProxyPause, kFirstIndex), 1u);
    EXPECT_EQ(sink->count(kProxyClose, kFirstIndex), 1u);
    EXPECT_TRUE(log.contains("wait for the local socket, closing"));
    char buffer[65536];
    ssize_t n;
    size_t got = 0;
    while ((n = recv(app, buffer, sizeof buffer, 0)) > 0)
        got += size_t(n);
    EXPECT_EQ(n, 0) << "the connection ended";
    EXPECT_LT(got, BondingProxySession::kMaxPeerQueuedBytes + 300000);
    fromPeer(kFirstIndex, kProxyClosed);
    EXPECT_EQ(freeIndexes(), kMaxProxySessions);
}

// Local applications that do not read, and a far end that does not heed Pause: the flow takes
// no more of its stream once its sessions hold its bound, pauses every session's far end, and
// once the applications read, every byte arrives, in order, and no session is closed.
TEST_F(ProxyFlowTest, FlowHoldsItsStreamAtItsBoundAndLosesNothing) {
    constexpr int kSessions = 8;
    // Below the bound at which a single session gives up on its far end.
    constexpr size_t kPerSession = size_t{3} << 20;
    static_assert(kPerSession < BondingProxySession::kMaxPeerQueuedBytes);
    static_assert(kSessions * kPerSession > BondingProxyFlow::kMaxBufferedBytes + (4 << 20));
    constexpr size_t kPiece = 16000;
    LogCapture log;
    const std::string bytes = pattern(kPerSession + kSessions);
    std::vector<int> locals;
    for (int i = 0; i < kSessions; ++i) {
        locals.push_back(openLocal(4096));
        fromPeer(uint16_t(kFirstIndex - i), kProxyOpen);
    }
    // Session i carries the pattern from offset i.
    std::vector<size_t> offered(kSessions, 0);
    uint64_t highest = 0;
    const auto exchange = [&] {
        call_on_loop(loop, [&] {
            for (bool more = true; more;) {
                more = false;
                for (int i = 0; i < kSessions; ++i) {
                    const size_t n = std::min(kPiece, kPerSession - offered[i]);
                    if (n == 0 || !sink->hasRoom(PacketFlow::kRecordHeadBytes + 2 + n))
                        continue;
                    std::string packet(kProxyFlagsBytes, '\0');
                    packet += bytes.substr(i + offered[i], n);
                    ASSERT_TRUE(sink->writePacket(reinterpret_cast<const uint8_t*>(packet.data()),
                                                  packet.size(), uint16_t(kFirstIndex - i)));
                    offered[i] += n;
                    more = true;
                }
            }
            carry(*sink, client());
            client().sendSessionData(now);
            carry(client(), *sink);
            highest = std::max(highest, client().bufferedBytes());
        });
    };
    bool held = false;
    for (int pass = 0; pass < 200 && !held; ++pass) {
        exchange();
        call_on_loop(loop, [&] { held = client().streamHeld(); });
    }
    ASSERT_TRUE(held);
    for (int pass = 0; pass < 20; ++pass)
        exchange();
    EXPECT_LE(highest, BondingProxyFlow::kMaxBufferedBytes + kMaxProxyPacketBytes);
    for (int i = 0; i < kSessions; ++i)
        EXPECT_EQ(sink->count(kProxyPause, uint16_t(kFirstIndex - i)), 1u) << i;

    std::vector<std::string> received(kSessions);
    std::atomic<int> done{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < kSessions; ++i)
        readers.emplace_back([&, i] {
            received[i] = read_some(locals[i], kPerSession);
            ++done;
        });
    for (int pass = 0; pass < 100000 && done.load() < kSessions; ++pass)
        exchange();
    for (std::thread& reader : readers)
        reader.join();
    ASSERT_EQ(done.load(), kSessions);
    exchange();  // the last Resumes
    for (int i = 0; i < kSessions; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(received[i] == bytes.substr(i, kPerSession));
        EXPECT_EQ(sink->count(kProxyClose, uint16_t(kFirstIndex - i)), 0u);
        EXPECT_GE(sink->count(kProxyResume, uint16_t(kFirstIndex - i)), 1u);
    }
    EXPECT_LE(highest, BondingProxyFlow::kMaxBufferedBytes + kMaxProxyPacketBytes);
    EXPECT_EQ(lines_with(log, "its stream is held"), 1u) << "once per episode";
    EXPECT_TRUE(log.contains("stream resumed"));
}

TEST_F(ProxyFlowTest, PeerPauseHoldsReadingAndResumeReleasesIt) {
    const int app = openLocal();
    fromPeer(kFirstIndex, kProxyOpen);
    fromPeer(kFirstIndex, kProxyPause);
    ASSERT_EQ(send(app, "x", 1, 0), 1);
    pump(5);
    EXPECT_EQ(sink->count(0, kFirstIndex), 0u);
    fromPeer(kFirstIndex, kProxyResume);
    ASSERT_TRUE(sinkGets(0, kFirstIndex));
}

// The application ends its side first: the far end's answer still arrives.
TEST_F(ProxyFlowTest, LocalEndOfInputIsCarriedAndTheAnswerStillArrives) {
    const int app = openLocal();
    fromPeer(kFirstIndex, kProxyOpen);
    ASSERT_EQ(send(app, "request", 7, 0), 7);
    shutdown(app, SHUT_WR);
    ASSERT_TRUE(sinkGets(kProxyClose, kFirstIndex));
    EXPECT_EQ(sink->data[kFirstIndex].substr(sizeof destination), "request");
    fromPeer(kFirstIndex, 0, "response");
    EXPECT_EQ(read_some(app, 8), "response");
    fromPeer(kFirstIndex, kProxyClose);
    pump();
    EXPECT_EQ(sink->count(kProxyClosed, kFirstIndex), 1u);
    char byte;
    EXPECT_EQ(recv(app, &byte, 1, 0), 0);
    EXPECT_EQ(freeIndexes(), kMaxProxySessions);
}

// The far end ends first: the application reads the end and can still send.
TEST_F(ProxyFlowTest, PeerEndHalfClosesTheLocalConnection) {
    const int app = openLocal();
    fromPeer(kFirstIndex, kProxyOpen);
    fromPeer(kFirstIndex, 0, "bye");
    fromPeer(kFirstIndex, kProxyClose);
    EXPECT_EQ(read_some(app, 4), "bye") << "then the end of the stream";
    ASSERT_EQ(send(app, "late", 4, MSG_NOSIGNAL), 4);
    ::shutdown(app, SHUT_WR);
    ASSERT_TRUE(sinkGets(kProxyClose, kFirstIndex));
    EXPECT_EQ(sink->data[kFirstIndex].substr(sizeof destination), "late");
    EXPECT_EQ(sink->count(kProxyClosed, kFirstIndex), 0u) << "we closed second: the far end acks";
    fromPeer(kFirstIndex, kProxyClosed);
    EXPECT_EQ(freeIndexes(), kMaxProxySessions);
}

TEST_F(ProxyFlowTest, UnconfirmedSessionTimesOutButAnIdleConfirmedOneDoesNot) {
    const int waiting = openLocal();
    const int idle = openLocal();
    fromPeer(kFirstIndex - 1, kProxyOpen);
    now += 6 * kSecondUs;
    pump(kMaxProxySessions);
    EXPECT_EQ(sink->count(kProxyClose, kFirstIndex), 1u);
    char byte;
    EXPECT_EQ(recv(waiting, &byte, 1, 0), 0);
    now += 60 * kSecondUs;
    pump(kMaxProxySessions);
    EXPECT_EQ(sink->count(kProxyClose, kFirstIndex - 1), 0u);
    // Paused, it gives up after 30 s without activity.
    LogCapture log;
    fromPeer(kFirstIndex - 1, kProxyPause);
    now += 31 * kSecondUs;
    pump(kMaxProxySessions);
    EXPECT_TRUE(log.contains("Tunnel proxytest Proxy paused connection timeout"));
    EXPECT_EQ(sink->count(kProxyClose, kFirstIndex - 1), 1u);
    EXPECT_EQ(recv(idle, &byte, 1, 0), 0);
}

TEST_F(ProxyFlowTest, NoSessionIsReadWhileThePacketCacheIsShort) {
    const int app = openLocal();
    fromPeer(kFirstIndex, kProxyOpen);
    std::vector<FragmentBuffer*> taken;
    call_on_loop(loop, [&] {
        while (cache.available() > BondingProxyFlow::kMinFreeBuffers)
            taken.push_back(cache.take());
    });
    ASSERT_EQ(send(app, "x", 1, 0), 1);
    pump(5);
    EXPECT_EQ(sink->count(0, kFirstIndex), 0u);
    call_on_loop(loop, [&] {
        for (FragmentBuffer* b : taken)
            cache.giveBack(b);
    });
    ASSERT_TRUE(sinkGets(0, kFirstIndex));
}

// Hostile far end: packets for sessions that do not exist, more than the flow can answer. The
// answers stay within the flow's backlog and the failure is logged once.
class SmallProxyFlowTest : public ProxyFlowTest {
  protected:
    void SetUp() override {
        queueLength = 16;
        ProxyFlowTest::SetUp();
    }
};

TEST_F(SmallProxyFlowTest, FloodForUnknownSessionsIsAnsweredWithinBoundsAndLoggedOnce) {
    LogCapture log;
    call_on_loop(loop, [&] {
        const uint8_t packet[] = {0, 0, 'x'};
        for (int i = 0; i < 50000; ++i)
            tunnel->server().onPacket(packet, sizeof packet, uint16_t(i % kMaxProxySessions));
        EXPECT_LE(tunnel->server().sender().backlog().size(), queueLength);
    });
    const auto lines = log.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) {
                                return l.find("Could not send flag") != std::string::npos;
                            }),
              1);
}

TEST_F(ProxyFlowTest, AllSessionsInUseRefusesTheNextConnection) {
    rlimit limit{4096, 4096};
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    std::vector<int> locals;
    call_on_loop(loop, [&] {
        for (int i = 0; i <= kMaxProxySessions; ++i) {
            int pair[2];
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
            apps.push_back(pair[0]);
            const bool taken = client().openLocalSession(&loop, pair[1], destination);
            EXPECT_EQ(taken, i < kMaxProxySessions) << i;
            if (!taken)
                ::close(pair[1]);
        }
    });
    EXPECT_EQ(freeIndexes(), 0);
}

// A far end that never answers: 1024 sessions whose local sides have ended get their Close and,
// still unanswered, are released, so that connections are taken again. The full flow and the
// releases are each logged once, not once per connection or session.
TEST_F(ProxyFlowTest, SilentFarEndReleasesEndedSessionsAndLogsOncePerEpisode) {
    rlimit limit{4096, 4096};
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    LogCapture log;
    std::vector<int> locals;
    const auto accept = [&] {
        int pair[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        bool taken = false;
        call_on_loop(loop, [&] { taken = client().openLocalSession(&loop, pair[1], destination); });
        if (!taken)
            ::close(pair[1]);
        locals.push_back(pair[0]);
        return taken;
    };
    for (int i = 0; i < kMaxProxySessions; ++i)
        ASSERT_TRUE(accept()) << i;
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(accept());
    EXPECT_EQ(lines_with(log, "Bad session index"), 1u);
    for (int fd : locals)
        ::close(fd);
    locals.clear();

    now += 6 * kSecondUs;
    pump(kMaxProxySessions);
    EXPECT_EQ(sink->count(kProxyClose, kFirstIndex), 1u);
    EXPECT_EQ(freeIndexes(), 0) << "the far end has a moment to answer the Close";
    now += 6 * kSecondUs;
    pump(kMaxProxySessions);
    EXPECT_EQ(freeIndexes(), kMaxProxySessions);
    EXPECT_EQ(lines_with(log, "did not answer the end of session"), 1u);

    EXPECT_TRUE(accept());
    EXPECT_TRUE(log.contains("takes connections again; 3 were refused"));
    // A late answer for a released session finds none (the new one took the index released
    // first, 1) and is not answered in turn.
    fromPeer(0, kProxyClosed);
    EXPECT_TRUE(log.contains("the far end answers again; 1024 sessions were released"));
    EXPECT_EQ(freeIndexes(), kMaxProxySessions - 1);
    for (int fd : locals)
        ::close(fd);
}

// A confirmed session whose local side has ended waits for the far end's side as long as the far
// end sends, and is released once it has been silent for 30 s. Its index is reused last, so that
// a late packet for it cannot reach the next connection.
TEST_F(ProxyFlowTest, EndedConfirmedSessionIsReleasedAfterTheFarEndFallsSilent) {
    const int app = openLocal();
    fromPeer(kFirstIndex, kProxyOpen);
    ASSERT_EQ(shutdown(app, SHUT_WR), 0);
    ASSERT_TRUE(sinkGets(kProxyClose, kFirstIndex));
    now += 20 * kSecondUs;
    pump();
    fromPeer(kFirstIndex, 0, "answer");
    now += 20 * kSecondUs;
    pump(kMaxProxySessions);
    EXPECT_EQ(freeIndexes(), kMaxProxySessions - 1);
    EXPECT_EQ(read_some(app, 6), "answer");
    now += 31 * kSecondUs;
    pump(kMaxProxySessions);
    EXPECT_EQ(freeIndexes(), kMaxProxySessions);
    char byte;
    EXPECT_EQ(recv(app, &byte, 1, 0), 0);

    openLocal();
    call_on_loop(loop, [&] {
        EXPECT_EQ(client().sessionAt(kFirstIndex), nullptr);
        EXPECT_NE(client().sessionAt(kFirstIndex - 1), nullptr);
    });
}

}  // namespace
