// Redirected TCP connections through both ends of the proxy in a private network namespace:
// nftables sends connections from 10.55.0.2 to the proxy listener, a client flow carries them
// to a server flow of a second tunnel, which connects to the original destination.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "base/utilities.h"
#include "echo_service.h"
#include "log_capture.h"
#include "proxy_pair.h"
#include "socket_test_data.h"
#include "tick_loop.h"
#include "tun_test_network.h"
#include "tunnel/bondingproxylistener.h"

namespace {

constexpr const char* kServiceAddress = "10.55.0.1";
constexpr const char* kLocalAddress = "10.55.0.2";
constexpr const char* kLinkLocalAddress = "169.254.9.9";
constexpr uint16_t kEchoPort = 7000;
constexpr uint16_t kRefusedPort = 7001;
constexpr uint32_t kCacheBuffers = 40960;
constexpr size_t kTransferBytes = 10 << 20;
constexpr int kMaxPasses = 200000;

bool run(const std::string& command) {
    return std::system(command.c_str()) == 0;
}

sockaddr_in address_of(const char* text, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, text, &a.sin_addr);
    return a;
}

// A connection from the redirected source address; -1 when it could not be made.
int connect_from_local(const char* host, uint16_t port, int receiveBuffer = 0) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receiveBuffer > 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    const sockaddr_in local = address_of(kLocalAddress, 0);
    const sockaddr_in remote = address_of(host, port);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
        connect(fd, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

size_t lines_with(const LogCapture& log, const std::string& part) {
    const auto lines = log.lines();
    return size_t(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.find(part) != std::string::npos;
    }));
}

class ProxyNetnsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(tun_test::enter_private_network());
        ASSERT_TRUE(run("ip link set lo up"));
        for (const char* a : {kServiceAddress, kLocalAddress, kLinkLocalAddress})
            ASSERT_TRUE(run(std::string("ip addr add ") + a + "/32 dev lo"));
        ASSERT_TRUE(cache.resize(kCacheBuffers));
        client = std::make_unique<ProxyTestTunnel>(&loop, &cache);
        server = std::make_unique<ProxyTestTunnel>(&loop, &cache);
        listener = new BondingProxyListener(&loop, client.get());
        ASSERT_TRUE(listener->listen("0.0.0.0", "0"));
        const std::string rule =
            "nft add table ip proxytest && nft add chain ip proxytest out "
            "'{ type nat hook output priority -100; }' && "
            "nft add rule ip proxytest out ip saddr " +
            std::string(kLocalAddress) +
            " tcp dport 7000-7001 redirect to :" + std::to_string(listener->localPort());
        ASSERT_TRUE(run(rule));
    }
    void TearDown() override {
        client.reset();
        server.reset();
        delete listener;
    }

    // Runs the loop, both proxy ends and the hand-over between them until `done`.
    void runUntil(const std::function<bool()>& done) {
        int passes = 0;
        loop.tick = [&] {
            const uint64_t now = uint64_t(monotonic_us());
            client->client().sendSessionData(now);
            server->server().sendSessionData(now);
            carry_both(client->client(), server->server());
            return !done() && ++passes < kMaxPasses;
        };
        EXPECT_TRUE(loop.run());
        EXPECT_LT(passes, kMaxPasses);
    }

    TickLoop loop;
    PacketCache cache;
    std::unique_ptr<ProxyTestTunnel> client;
    std::unique_ptr<ProxyTestTunnel> server;
    BondingProxyListener* listener = nullptr;
};

TEST_F(ProxyNetnsTest, RedirectedConnectionCarriesTenMegabytesBothWays) {
    EchoService echo(listen_tcp(kServiceAddress, kEchoPort));
    const std::string sent = pattern(kTransferBytes);
    std::string received;
    std::atomic<bool> finished{false};
    std::thread app([&] {
        const int fd = connect_from_local(kServiceAddress, kEchoPort);
        EXPECT_GE(fd, 0);
        received = round_trip(fd, sent);
        ::close(fd);
        finished = true;
    });
    runUntil([&] { return finished.load(); });
    app.join();
    ASSERT_EQ(received.size(), sent.size());
    EXPECT_TRUE(received == sent);
    EXPECT_EQ(echo.accepted, 1);
    // The session went with both Closes; its index is the first one again.
    EXPECT_EQ(client->client().freeIndexes(), kMaxProxySessions);
}

// A service that speaks first, to a reader that stalls for a second before it reads: the
// session is not taken for unestablished while the local side only reads, the far end is paused
// once and resumed once, and every byte arrives.
TEST_F(ProxyNetnsTest, SlowReaderPausesTheFarEndOnceAndResumesIt) {
    for (const char* key : {"tcp_rmem", "tcp_wmem"})
        std::ofstream(std::string("/proc/sys/net/ipv4/") + key) << "4096 16384 32768";
    // Enough to queue well over 64 KiB behind the stalled reader's buffers, and no more.
    const std::string sent = pattern(192 << 10);
    const int serviceListener = listen_tcp(kServiceAddress, kEchoPort);
    ASSERT_GE(serviceListener, 0);
    std::thread service([&] {
        const int fd = accept(serviceListener, nullptr, nullptr);
        for (size_t done = 0; fd >= 0 && done < sent.size();) {
            const ssize_t n = send(fd, sent.data() + done, sent.size() - done, MSG_NOSIGNAL);
            ASSERT_GT(n, 0);
            done += size_t(n);
        }
        ::close(fd);
    });
    std::string received;
    std::atomic<bool> finished{false};
    std::thread app([&] {
        const int fd = connect_from_local(kServiceAddress, kEchoPort);
        ASSERT_GE(fd, 0);
        std::this_thread::sleep_for(std::chrono::seconds(1));
        char buffer[65536];
        ssize_t n;
        while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0)
            received.append(buffer, size_t(n));
        ::close(fd);
        finished = true;
    });
    runUntil([&] { return finished.load(); });
    app.join();
    service.join();
    ::close(serviceListener);
    EXPECT_TRUE(received == sent);
    const uint16_t index = kMaxProxySessions - 1;
    EXPECT_EQ(server->server().count(kProxyPause, index), 1u);
    EXPECT_EQ(server->server().count(kProxyResume, index), 1u);
}

// Each refused destination is answered with Close; its listener never sees a connection, and
// the local connection ends. Every session gets the freed index 1023 again, and every connection
// finds the one flow agreed even where the setting would allow more.
TEST_F(ProxyNetnsTest, RefusedDestinationsGetACloseAndNoConnection) {
    client->maxProxyFlowCount = 2;
    const char* const destinations[] = {"127.0.0.1", kLinkLocalAddress};
    int listeners[2];
    for (int i = 0; i < 2; ++i)
        ASSERT_GE(listeners[i] = listen_tcp(destinations[i], kRefusedPort), 0);
    std::atomic<bool> ended{false};
    std::thread app([&] {
        for (const char* destination : destinations) {
            const int fd = connect_from_local(destination, kRefusedPort);
            EXPECT_GE(fd, 0) << destination;
            char byte;
            EXPECT_EQ(recv(fd, &byte, 1, 0), 0) << destination;
            ::close(fd);
        }
        ended = true;
    });
    runUntil([&] { return ended.load(); });
    app.join();
    const uint16_t index = kMaxProxySessions - 1;
    EXPECT_EQ(client->client().count(kProxyClose, index), 2u);
    EXPECT_EQ(server->server().count(kProxyOpen, index), 2u);
    for (const int fd : listeners) {
        pollfd p{fd, POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 0), 0) << "a refused destination was connected";
        ::close(fd);
    }
}

// A far end that never answers (nothing is carried to it): with every session taken, each
// further connection through the listener is refused and that is logged once; once the local
// sides have ended the sessions are released, and the next connection is taken again. (The
// sessions are filled directly: the listener's small backlog would make a thousand connects
// wait on SYN retries.) The steps run in turn from the loop's tick, on a clock the test moves.
TEST_F(ProxyNetnsTest, SilentFarEndFillsTheFlowOnceAndItsEndedSessionsAreReleased) {
    constexpr int kRefused = 5;
    constexpr uint64_t kSweepStepUs = 6000000;
    constexpr int kSweepPasses = 2 * kMaxProxySessions;
    rlimit limit{8192, 8192};
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    LogCapture log;
    BondingProxyClientFlow& flow = client->client();
    uint64_t offset = 0;
    int passes = 0;
    int sweepEnd = 0;
    const auto sweepLater = [&] {
        offset += kSweepStepUs;
        sweepEnd = passes + kSweepPasses;
    };
    std::vector<int> locals;
    std::atomic<int> refused{0};
    std::thread app;
    int next = -1;
    std::atomic<bool> connected{false};
    const std::vector<std::function<bool()>> steps = {
        [&] {
            const sockaddr_in destination = address_of(kServiceAddress, kEchoPort);
            for (int i = 0; i < kMaxProxySessions; ++i) {
                int pair[2];
                EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
                EXPECT_TRUE(flow.openLocalSession(&loop, pair[1], destination));
                locals.push_back(pair[0]);
            }
            app = std::thread([&] {
                for (int i = 0; i < kRefused; ++i) {
                    const int fd = connect_from_local(kServiceAddress, kEchoPort);
                    char byte;
                    if (fd >= 0 && recv(fd, &byte, 1, 0) <= 0)
                        ++refused;
                    ::close(fd);
                }
            });
            return true;
        },
        [&] {
            if (refused.load() < kRefused)
                return false;
            EXPECT_EQ(lines_with(log, "Bad session index"), 1u);
            EXPECT_EQ(lines_with(log, "Could not create proxy session"), 0u);
            for (const int fd : locals)
                ::close(fd);
            sweepLater();
            return true;
        },
        [&] { return passes >= sweepEnd && (sweepLater(), true); },
        [&] {
            if (passes < sweepEnd)
                return false;
            EXPECT_EQ(flow.freeIndexes(), kMaxProxySessions);
            EXPECT_EQ(lines_with(log, "did not answer the end of session"), 1u);
            app.join();
            app = std::thread([&] {
                next = connect_from_local(kServiceAddress, kEchoPort);
                connected = true;
            });
            return true;
        },
        [&] { return connected.load() && flow.freeIndexes() < kMaxProxySessions; },
    };
    size_t step = 0;
    loop.tick = [&] {
        flow.sendSessionData(uint64_t(monotonic_us()) + offset);
        if (steps[step]())
            ++step;
        return step < steps.size() && ++passes < kMaxPasses;
    };
    EXPECT_TRUE(loop.run());
    if (app.joinable())
        app.join();
    EXPECT_EQ(step, steps.size());
    EXPECT_TRUE(log.contains(std::to_string(kRefused) + " were refused"));
    ::close(next);
}

}  // namespace
