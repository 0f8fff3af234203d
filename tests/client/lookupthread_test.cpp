// Server host names resolved through the real system resolver, with /etc/hosts and
// /etc/nsswitch.conf of our own in a private mount namespace.
#include "lookupthread.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "log_capture.h"
#include "temp_directory.h"
#include "tick_loop.h"
#include "wait_until.h"

namespace {

using Endpoints = std::vector<ServerEndpoint>;

constexpr LookupSchedule kShortSchedule{
    .waitTimeoutMs = 10, .passIntervalUs = 200'000, .retryDelayUs = 100'000};
constexpr auto kPassTimeout = std::chrono::seconds(10);

Endpoints sorted(Endpoints list) {
    std::sort(list.begin(), list.end(),
              [](const ServerEndpoint& a, const ServerEndpoint& b) { return a.host < b.host; });
    return list;
}

struct Lookup : ::testing::Test {
    void SetUp() override {
        // Before any thread starts: a mount namespace cannot be entered by a threaded process.
        ASSERT_EQ(unshare(CLONE_NEWNS), 0) << "needs root";
        ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
        std::ofstream(dir.file("nsswitch.conf")) << "hosts: files\n";
        writeHosts("127.0.0.1 localhost\n::1 localhost\n192.0.2.7 bond.test\n");
        ASSERT_EQ(mount(dir.file("nsswitch.conf").c_str(), "/etc/nsswitch.conf", nullptr, MS_BIND,
                        nullptr),
                  0);
        ASSERT_EQ(mount(dir.file("hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr), 0);
        lookup = std::make_unique<LookupThread>(tunnel, kShortSchedule);
    }

    // In place, so that the bind mount keeps showing the file.
    void writeHosts(const std::string& text) { std::ofstream(dir.file("hosts")) << text; }

    // Runs the main loop until the lookup thread's results have been applied.
    bool runMainUntilIdle() {
        const auto deadline = std::chrono::steady_clock::now() + kPassTimeout;
        main.tick = [&] {
            return lookup->state() != LookupThread::Idle &&
                   std::chrono::steady_clock::now() < deadline;
        };
        main.run();
        return lookup->state() == LookupThread::Idle;
    }

    TempDirectory dir;
    TickLoop main;
    BondingTunnel tunnel{&main};
    std::unique_ptr<LookupThread> lookup;
};

TEST_F(Lookup, StartUpResolvesEveryAddressOfAHostAtOnce) {
    lookup->addRequest("localhost", "443");
    EXPECT_EQ(sorted(lookup->results()),
              (Endpoints{{"127.0.0.1", "443", "localhost"}, {"::1", "443", "localhost"}}));
    EXPECT_TRUE(tunnel.serverEndpoints.empty());

    // Once the pass is applied the lookup thread owns the results again.
    const Endpoints resolved = lookup->results();
    tunnel.serverEndpoints = {{"localhost", "443"}, {"::1", "443"}};
    lookup->applyResults();
    EXPECT_EQ(lookup->state(), LookupThread::Idle);
    // The name goes, the address already listed keeps its place (and learns the name it was
    // looked up for), the new one joins at the end.
    EXPECT_EQ(tunnel.serverEndpoints.size(), 2u);
    EXPECT_EQ(tunnel.serverEndpoints[0], (ServerEndpoint{"::1", "443", "localhost"}));
    EXPECT_EQ(sorted(tunnel.serverEndpoints), sorted(resolved));
    EXPECT_EQ(tunnel.serverHost, resolved.front().host);
    EXPECT_EQ(tunnel.serverPort, "443");

    lookup->addRequest("bond.test", "443");  // after the start-up pass: ignored
    EXPECT_EQ(lookup->requests(), (Endpoints{{"localhost", "443"}}));
}

// The lookup thread only prepares results; the tunnel changes when the main loop runs.
TEST_F(Lookup, LaterPassesFollowTheResolverAndHandOverToTheMainThread) {
    LogCapture log;
    lookup->addRequest("bond.test", "8443");
    lookup->addRequest("unknown.test", "443");
    EXPECT_TRUE(log.contains("Could not resolve host unknown.test"));
    tunnel.serverHost = "bond.test";
    tunnel.serverPort = "8443";
    lookup->applyResults();
    EXPECT_EQ(tunnel.serverEndpoints, (Endpoints{{"192.0.2.7", "8443", "bond.test"}}));
    EXPECT_EQ(tunnel.serverHost, "bond.test");  // a current server is never replaced
    // The address is checked against the name it was looked up for; other hosts as they are.
    EXPECT_EQ(tunnel.certificateName("192.0.2.7"), "bond.test");
    EXPECT_EQ(tunnel.certificateName("bond.test"), "bond.test");
    EXPECT_EQ(tunnel.certificateName("192.0.2.99"), "192.0.2.99");

    writeHosts("192.0.2.8 bond.test\n192.0.2.9 bond.test\n");
    ASSERT_TRUE(
        wait_until([&] { return lookup->state() == LookupThread::ResultsReady; }, kPassTimeout));
    EXPECT_EQ(tunnel.serverEndpoints, (Endpoints{{"192.0.2.7", "8443", "bond.test"}}));
    ASSERT_TRUE(runMainUntilIdle());
    EXPECT_EQ(tunnel.serverEndpoints,
              (Endpoints{{"192.0.2.8", "8443", "bond.test"}, {"192.0.2.9", "8443", "bond.test"}}));
    EXPECT_EQ(tunnel.serverHost, "bond.test");
}

// A pass that resolves nothing leaves the tunnel alone and is tried again after the short delay.
TEST_F(Lookup, NothingResolvedKeepsTheListAndRetriesSoon) {
    lookup->addRequest("bond.test", "443");
    lookup->applyResults();
    writeHosts("");
    LogCapture log;
    ASSERT_TRUE(wait_until(
        [&] {
            const auto lines = log.lines();
            return std::count(lines.begin(), lines.end(), "Could not resolve host bond.test") >= 2;
        },
        kPassTimeout));
    EXPECT_EQ(tunnel.serverEndpoints, (Endpoints{{"192.0.2.7", "443", "bond.test"}}));
    EXPECT_EQ(tunnel.serverHost, "192.0.2.7");

    writeHosts("192.0.2.10 bond.test\n");
    ASSERT_TRUE(
        wait_until([&] { return lookup->state() == LookupThread::ResultsReady; }, kPassTimeout));
    ASSERT_TRUE(runMainUntilIdle());
    EXPECT_EQ(tunnel.serverEndpoints, (Endpoints{{"192.0.2.10", "443", "bond.test"}}));
    EXPECT_EQ(tunnel.serverHost, "192.0.2.7");
}

// Without results the start-up pass changes nothing in the tunnel.
TEST_F(Lookup, StartUpWithoutResultsLeavesTheTunnel) {
    tunnel.serverEndpoints = {{"bond.test", "443"}};
    lookup->applyResults();
    EXPECT_EQ(lookup->state(), LookupThread::Idle);
    EXPECT_EQ(tunnel.serverEndpoints, (Endpoints{{"bond.test", "443"}}));
    EXPECT_TRUE(tunnel.serverHost.empty());
}

}  // namespace
