// The channel's lifecycle on the tunnel's clock, which the test moves: reconnect waits and their
// growth, the connect and handshake time-outs, the TLS fallback, stall and channel time-outs, the
// enable switch, failure reports and the route events.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/eventscript.h"
#include "base/utilities.h"
#include "channel/bondingchannel.h"
#include "channel/bondingchannelcontrolconnection.h"
#include "channel/tunnelhandshake.h"
#include "log_capture.h"
#include "loop_call.h"
#include "settings/globalflagregistry.h"
#include "temp_directory.h"
#include "tunnel/bondingtunnel.h"

namespace {

// One tick moves the clock by 50 ms, and the tests count in such steps: 5 s is 100 steps, 10 s is
// 200.
constexpr uint64_t kStepUs = 50000;
// The clock must not start at zero, because the connect time-out test uses 0 for "no attempt seen
// yet".
constexpr uint64_t kStart = 1000000000;

// A loopback port with a listener that never accepts: connects succeed, nothing answers.
struct QuietListener {
    QuietListener() {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        // The port is still 0 here, so the kernel picks a free one and getsockname reads it back.
        // Tests therefore don't collide on a fixed port.
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), size), 0);
        // The kernel completes connections into the backlog without an accept, which is why a
        // connect succeeds here although nobody serves it.
        EXPECT_EQ(listen(fd, 16), 0);
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
        port = std::to_string(ntohs(address.sin_port));
    }
    ~QuietListener() { ::close(fd); }
    // No one listens there any more.
    std::string closedPort() {
        ::close(fd);
        // The destructor closes fd again. With -1 that does nothing, while the old number might by
        // then belong to another socket.
        fd = -1;
        return port;
    }
    int fd;
    std::string port;
};

struct Lifecycle : ::testing::Test {
    Lifecycle() {
        EXPECT_TRUE(loop.start());
        // The tunnel is built, ticked and destroyed on the loop's thread. The pointer to its
        // channel stays valid only until the destructor resets the tunnel.
        call_on_loop(loop, [&] {
            tunnel = std::make_unique<BondingTunnel>(&loop);
            tunnel->now = kStart;
            tunnel->name = "t1";
            tunnel->serverHost = "127.0.0.1";
            tunnel->channels.push_back(std::make_unique<BondingChannel>(tunnel.get(), 0));
            channel = tunnel->channels[0].get();
        });
    }
    ~Lifecycle() override {
        call_on_loop(loop, [&] { tunnel.reset(); });
        // A connect still under way comes back to the loop to let its socket go.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        loop.stop();
        loop.join();
        if (peer != -1)
            ::close(peer);
        // The flag is global to the process, so a test that turned it on would otherwise change
        // the ones that run after it.
        global_flags::channelRoutes = false;
    }

    // One tick per step of the clock, on the loop; while a connect attempt is under way the
    // clock waits for its outcome from the connect thread. `each` runs after every tick and may
    // end the run early by returning false.
    void run(int steps, const std::function<bool()>& each = {}) {
        bool going = true;
        while (going && steps > 0) {
            call_on_loop(loop, [&] {
                // Connecting takes real time on another thread. If the clock moved meanwhile, the
                // number of steps up to a time-out would depend on how fast the machine is. Such a
                // pass uses up no step, but `each` still runs, so `each` can be called more often
                // than there are ticks.
                if (channel->state == kChannelConnecting && channel->handshake != nullptr &&
                    channel->handshake->connecting()) {
                    going = !each || each();
                    return;
                }
                // The clock moves before the tick, so the channel and then `each` both see the new
                // time.
                tunnel->now += kStepUs;
                --steps;
                channel->tick();
                going = !each || each();
            });
            if (channel->state == kChannelConnecting)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    // Runs `work` on the loop.
    void onLoop(const std::function<void()>& work) { call_on_loop(loop, work); }

    // The channel as the handshake leaves it: state 4 (or 2) on a stream pair.
    void connected(int32_t state = kChannelConnected) {
        int ends[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, ends), 0);
        peer = ends[1];
        onLoop([&] {
            // The control connection takes over this end, and the tests close only `peer`. A
            // failed ASSERT in here leaves just the lambda, not the test.
            ASSERT_TRUE(channel->controlConnection->assignSocket(ends[0]));
            // The field is written directly, so that setState then sees a change out of the
            // connecting state, as after a real connect.
            channel->state = kChannelConnecting;
            channel->setState(state);
        });
    }

    // Declared before the tunnel, which keeps its address, so that it is destroyed after it.
    EPollThread loop{"main", 1, true};
    std::unique_ptr<BondingTunnel> tunnel;
    BondingChannel* channel = nullptr;
    int peer = -1;
};

// Each attempt waits one step longer than the one before; a missing interface ten more.
TEST_F(Lifecycle, ReconnectWaitsGrowWithEveryAttempt) {
    struct Case {
        std::string interface;
        int32_t failure;
        std::vector<int> gaps;
    };
    QuietListener listener;
    const std::string port = listener.closedPort();
    // The closed port refuses the connection, and its gaps grow by one step. With the missing
    // interface each gap is 11 steps longer than the last: 1, 12, 23.
    for (const Case& c : {Case{"", kFailureConnection, {1, 2, 3, 4}},
                          Case{"nosuchif0", kFailureNoInterface, {1, 12, 23}}}) {
        channel->interface = c.interface;
        channel->serverPortOverride = port;
        // Both cases use the same channel, so the wait and the failure left by the first must be
        // cleared.
        channel->reconnectBackoff = 0;
        channel->lastFailure = 0;
        std::vector<uint64_t> attempts;
        uint32_t backoff = 0;
        run(200, [&] {
            // An attempt shows only as a change of the back-off. The comparison is made once per
            // pass, so several raises within one tick count as one attempt.
            if (channel->reconnectBackoff != backoff)  // each attempt raises it
                attempts.push_back(tunnel->now);
            backoff = channel->reconnectBackoff;
            // Four gaps need five attempts. The 200 steps only end the run if attempts stop
            // coming.
            return attempts.size() < c.gaps.size() + 1;
        });
        std::vector<int> gaps;
        for (size_t i = 1; i < attempts.size(); ++i)
            gaps.push_back(int((attempts[i] - attempts[i - 1]) / kStepUs));
        EXPECT_EQ(channel->lastFailure, c.failure) << c.interface;
        EXPECT_EQ(gaps, c.gaps) << c.interface;
    }
}

TEST_F(Lifecycle, ConnectAttemptThatHangsEndsAfter201Steps) {
    QuietListener listener;
    channel->serverPortOverride = listener.port;
    LogCapture log;
    uint64_t attemptAt = 0, endedAt = 0;
    run(400, [&] {
        if (attemptAt == 0 && channel->state == kChannelConnecting)
            attemptAt = tunnel->now;
        // The channel is also disconnected before its first attempt, so the end counts only once
        // an attempt has been seen.
        if (attemptAt != 0 && channel->state == kChannelDisconnected) {
            endedAt = tunnel->now;
            return false;
        }
        return true;
    });
    // After 200 steps exactly 10 s have passed and the attempt is still alive; the next tick ends
    // it.
    EXPECT_EQ((endedAt - attemptAt) / kStepUs, 201u) << "10.05 s";
    EXPECT_TRUE(log.contains("t1/0 Connection Time-Out"));
    EXPECT_TRUE(log.contains("Connecting t1/0 to 127.0.0.1:" + listener.port));
    EXPECT_EQ(channel->handshake, nullptr);
}

TEST_F(Lifecycle, HandshakeStateFallsBackToTlsOrTimesOut) {
    for (const bool fallback : {true, false}) {
        tunnel->allowSSLFallback = fallback;
        connected(kChannelHandshake);
        // The first round leaves the fallback switched on. Flag and tick count are put back so
        // that both rounds start alike.
        channel->sslFallback = false;
        channel->tickCount = 0;
        LogCapture log;
        int steps = 0;
        run(250, [&] {
            // In the handshake state every pass ticks, so this equals the number of ticks: 100 are
            // 5 s to the fallback, 200 are 10 s to the time-out.
            ++steps;
            return channel->state == kChannelHandshake;
        });
        if (fallback) {
            EXPECT_EQ(steps, 100);
            EXPECT_EQ(channel->state, kChannelConnected);
            EXPECT_TRUE(channel->sslFallback);
            EXPECT_TRUE(log.contains("t1/0 UDP handshake failed, using SSL-fallback"));
            // The fallback leaves the channel connected, so its socket is closed here before the
            // next round assigns a new one.
            onLoop([&] { channel->controlConnection->closeIfOpen(); });
        } else {
            EXPECT_EQ(steps, 200);
            EXPECT_EQ(channel->state, kChannelDisconnected);
            EXPECT_TRUE(log.contains("t1/0Handshake timeout"));
        }
        ::close(peer);
        peer = -1;
    }
}

// Packets in flight without an acknowledgement for "maximumLatency" stall the channel; control
// data revives it; silence for the time-out closes it: 5 s while flows send, else 10 s.
TEST_F(Lifecycle, StallThenChannelTimeout) {
    struct Case {
        uint16_t flow;
        uint32_t idlePingInterval;  // ms
        uint64_t timeoutUs;
    };
    tunnel->name.clear();  // nothing to reconnect to
    for (const Case c : {Case{1, 8000, 5000000}, Case{0xffff, 5000, 10000000}}) {
        tunnel->idlePingInterval = c.idlePingInterval;
        connected();
        channel->maximumLatency = 200;
        channel->stats()->currentLatency = 20000;
        channel->sslFallback = true;
        const uint8_t payload[8] = {};
        onLoop([&] { EXPECT_TRUE(channel->sendDataPacket(c.flow, 0, payload, 8, true)); });
        const uint64_t sentAt = tunnel->now;
        LogCapture log;
        // The run ends on the first pass that finds the channel stalled; 200 ms at 50 ms a step
        // make that the fourth tick.
        run(300, [&] { return channel->state != kChannelStalled; });
        EXPECT_EQ((tunnel->now - sentAt) / kStepUs, 4u) << "200 ms";
        EXPECT_EQ(channel->stats()->inTransit, 0) << "handed back at once";

        const char response[] = {0, 1, 7, 0, 0, 0, char(0xff), char(0xff), 0, 0};
        // The bytes are handed straight to the connection, so the test needn't wait for the loop
        // to read them from the socket.
        onLoop([&] { channel->controlConnection->onData(response, sizeof response); });
        EXPECT_EQ(channel->state, kChannelConnected) << "any control data is a sign of life";
        // Both times now name the same moment, so the silence is measured from one known point.
        channel->lastReceiveTime = channel->lastAckTime;
        // This is 100 or 200 steps, which brings the silence exactly to the limit. The channel
        // must survive that and close on the one step after it.
        run(int(c.timeoutUs / kStepUs));
        EXPECT_EQ(channel->state, kChannelConnected) << c.flow;
        run(1);
        EXPECT_EQ(channel->state, kChannelDisconnected) << c.flow;
        EXPECT_TRUE(log.contains("/0 Channel timeout")) << c.flow;
        ::close(peer);
        peer = -1;
    }
}

TEST_F(Lifecycle, DisabledChannelsDoNotConnectAndConnectedOnesClose) {
    QuietListener listener;
    channel->serverPortOverride = listener.port;
    channel->enabled = false;
    run(20);
    EXPECT_EQ(channel->state, kChannelDisconnected);
    // Each attempt raises the back-off, so zero also rules out an attempt that began and failed
    // between two looks at the state.
    EXPECT_EQ(channel->reconnectBackoff, 0u);

    connected();
    run(1);
    EXPECT_EQ(channel->state, kChannelDisconnected);
    EXPECT_EQ(channel->controlConnection->descriptor(), -1);
    ::close(peer);
    // The channel's own switch is on again, so only the tunnel's switch can close it this time.
    channel->enabled = true;
    tunnel->enabled = false;
    connected();
    run(1);
    EXPECT_EQ(channel->state, kChannelDisconnected);
}

TEST_F(Lifecycle, RepeatedFailuresAreLoggedOnceAndEveryHundredth) {
    LogCapture log;
    onLoop([&] {
        // Of 101 equal reports the first is logged and just one more after it.
        for (int i = 0; i < 101; ++i)
            channel->reportFailure(kFailureConnection, "");
    });
    int lines = 0;
    // Whole lines are compared, so a line that merely contains the text isn't counted.
    for (const std::string& line : log.lines())
        lines += line == "t1/0 Connection could not be established";
    EXPECT_EQ(lines, 2);
    // A different kind of failure is logged at once, however often the previous one was repeated.
    onLoop([&] { channel->reportFailure(kFailureHandshake, "Forbidden"); });
    EXPECT_TRUE(log.contains("t1/0 Tunnel handshake failed: Forbidden"));
    EXPECT_STREQ(tunnel_error_text(channel->lastFailure), "Handshake failed");
    tunnel->usesClientCertificate = true;
    onLoop([&] { channel->reportFailure(kFailureClosed, ""); });
    EXPECT_TRUE(log.contains("Connection was closed remotely, invalid certificate?"));
}

// A name that could change the request line never reaches a connection.
TEST_F(Lifecycle, TunnelNamesThatCannotGoIntoTheRequestAreRefused) {
    QuietListener listener;
    channel->serverPortOverride = listener.port;
    // A space or a line break would end the request target early, and a slash, question mark or
    // percent sign would change its meaning.
    for (const std::string name : {"a b", "a/b", "a?x=1", "a%20", "a\r\nHost: x", "a\x7f", ""}) {
        LogCapture log;
        tunnel->name = name;
        channel->lastFailure = 0;
        onLoop([&] { channel->connect(); });
        EXPECT_EQ(channel->state, kChannelDisconnected) << name;
        EXPECT_EQ(channel->handshake, nullptr) << name;
        // An empty name makes no attempt either, but no failure or log line is expected for it.
        if (!name.empty()) {
            EXPECT_EQ(channel->lastFailure, kFailureHandshake) << name;
            EXPECT_TRUE(log.contains("cannot be sent in a request")) << name;
        }
    }
    EXPECT_TRUE(is_valid_tunnel_name("tunnel-1_a.b"));
}

TEST_F(Lifecycle, RouteEventsNameTheSameHostAndInterface) {
    TempDirectory scripts;
    const std::string record = scripts.file("record");
    for (const char* event : {"channel-addroute", "channel-delroute"})
        ASSERT_TRUE(write_file(
            scripts.file(std::string(event) + ".sh"),
            std::string("#!/bin/sh\necho ") + event + " \"$1\" \"$2\" >> '" + record + "'\n"));
    for (const char* event : {"channel-addroute", "channel-delroute"})
        chmod(scripts.file(std::string(event) + ".sh").c_str(), 0755);
    const std::string previous = scriptDirectory;
    set_script_directory(scripts.path());
    global_flags::channelRoutes = true;
    QuietListener listener;
    channel->interface = "lo";
    channel->serverHostOverride = "127.0.0.1";
    // The tunnel's host differs from the override, so the record shows which of the two the route
    // events were given.
    tunnel->serverHost = "server.example";
    // Nothing listens on the port, so the attempt fails by itself and the channel goes through the
    // removal of its route.
    channel->serverPortOverride = listener.closedPort();
    onLoop([&] {
        channel->connect();
        channel->serverHostOverride = "10.9.9.9";  // changed meanwhile: the removal undoes the add
    });
    // No tick is needed here: the failure comes back from the connect thread in real time, so the
    // test waits instead of moving the clock.
    ASSERT_TRUE(loop_eventually(loop, [&] { return channel->state == kChannelDisconnected; }));
    set_script_directory(previous);
    EXPECT_EQ(read_file(record), "channel-addroute 127.0.0.1 lo\nchannel-delroute 127.0.0.1 lo\n");
    EXPECT_FALSE(channel->routesAdded);
}

}  // namespace
