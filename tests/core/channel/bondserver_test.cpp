// Channels of one tunnel against the test bonding server, a process of its own on a loopback
// port with a certificate made for the test: TLS handshake, session start, data over TLS with
// its acknowledgements, the scripted faults of the server and what a hostile server can send.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "base/eventscript.h"
#include "base/utilities.h"
#include "bond_server.h"
#include "channel/bondingchannel.h"
#include "channel/bondingchannelcontrolconnection.h"
#include "log_capture.h"
#include "loop_call.h"
#include "settings/globalflagregistry.h"
#include "temp_directory.h"
#include "tunnel/bondingtunnel.h"

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr int kPingEveryPasses = 20;

// A loopback port where nothing listens any more.
std::string unused_port() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    bind(fd, reinterpret_cast<sockaddr*>(&address), size);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    ::close(fd);
    return std::to_string(ntohs(address.sin_port));
}

struct ServerTest : ::testing::Test {
    ServerTest() {
        EXPECT_TRUE(loop.start());
        call_on_loop(loop, [&] {
            tunnel = std::make_unique<BondingTunnel>(&loop);
            tunnel->name = "t1";
            tunnel->password = "pw";
            tunnel->serverHost = "127.0.0.1";
            tunnel->serverPort = std::to_string(server.port());
            tunnel->tlsContext = context.get();
        });
        addChannel();
        server.setScript({{"password", "pw"}});
    }
    ~ServerTest() override {
        call_on_loop(loop, [&] { tunnel.reset(); });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        loop.stop();
        loop.join();
        global_flags::channelRoutes = false;
    }

    BondingChannel& addChannel() {
        BondingChannel* added = nullptr;
        call_on_loop(loop, [&] {
            tunnel->channels.push_back(
                std::make_unique<BondingChannel>(tunnel.get(), uint32_t(tunnel->channels.size())));
            added = tunnel->channels.back().get();
        });
        return *added;
    }
    void clearChannels() {
        call_on_loop(loop, [&] { tunnel->channels.clear(); });
    }

    // Ticks every channel on the real clock, pinging the connected ones, until `done` holds or
    // the time is up.
    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (int passes = 0; std::chrono::steady_clock::now() < deadline; ++passes) {
            bool reached = false;
            call_on_loop(loop, [&] {
                // What the sockets did since the last tick counts before the tick moves on.
                if ((reached = done()))
                    return;
                tunnel->now = uint64_t(monotonic_us());
                for (const auto& channel : tunnel->channels) {
                    channel->tick();
                    if (pinging && passes % kPingEveryPasses == 0 &&
                        (channel->state == kChannelConnected || channel->state == kChannelStalled))
                        channel->sendDataPacket(0xffff, 0, nullptr, 0, true);
                    // As the tunnel's tick does: queued datagrams leave once per pass.
                    if (channel->dataTransport)
                        channel->dataTransport->flush();
                }
                reached = done();
            });
            if (reached)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }

    BondingChannel& channel(size_t i = 0) { return *tunnel->channels.at(i); }

    TestCertificateAuthority authority{"bond test CA"};
    BondServer server{authority};
    SslContextPtr context = make_client_context(&authority);
    EPollThread loop{"main", 1, true};
    std::unique_ptr<BondingTunnel> tunnel;
    bool pinging = true;
};

TEST_F(ServerTest, PreferSslChannelConnectsIsMeasuredAndRunsItsRouteEvents) {
    TempDirectory scripts;
    const std::string record = scripts.file("record");
    for (const char* event : {"channel-addroute", "channel-delroute"})
        ASSERT_TRUE(
            write_file(scripts.file(std::string(event) + ".sh"),
                       std::string("#!/bin/sh\necho ") + event + " \"$@\" >> '" + record + "'\n"));
    for (const char* event : {"channel-addroute", "channel-delroute"})
        chmod(scripts.file(std::string(event) + ".sh").c_str(), 0755);
    const std::string previous = scriptDirectory;
    set_script_directory(scripts.path());
    global_flags::channelRoutes = true;
    channel().preferSSL = true;
    channel().interface = "lo";

    ASSERT_TRUE(runUntil([&] {
        return channel().state == kChannelConnected && channel().stats()->currentLatency != 0 &&
               server.count("packet") >= 8;
    }));
    const json request = *server.waitFor("request");
    EXPECT_EQ(request["line"], "GET /tunnel/t1/connect/0 HTTP/1.1");
    EXPECT_EQ(request["headers"]["Host"], "127.0.0.1");
    EXPECT_EQ(request["headers"]["Upgrade"], "--Tarvik-Tunnel");
    EXPECT_EQ(request["plain"], false);
    const json auth = *server.waitFor("auth");
    EXPECT_TRUE(auth["valid"]);
    EXPECT_EQ(auth["answer"]["preferSSL"], true);
    auto values = [&](int index) {
        return server.waitFor("packet",
                              [&](const json& e) { return e["type"] == 5 && e["index"] == index; });
    };
    EXPECT_TRUE(values(0xffff)) << "the tunnel's values";
    EXPECT_TRUE(values(0)) << "the channel's values";
    EXPECT_TRUE(server.waitFor("packet", [](const json& e) { return e["type"] == 3; }));
    EXPECT_NE(channel().stats()->idleLatency, 0u);
    EXPECT_GT(channel().stats()->total.sentAcked + channel().stats()->inTransit, 0u);
    EXPECT_EQ(tunnel->remoteSettings["server"]["value"], 0xffff);
    EXPECT_EQ(channel().lastFailure, 0);

    LogCapture log;
    server.command({{"cmd", "drop"}});
    ASSERT_TRUE(runUntil([&] { return channel().state == kChannelDisconnected; }));
    EXPECT_TRUE(log.contains("t1/lo Connection closed"));
    set_script_directory(previous);
    EXPECT_EQ(read_file(record), "channel-addroute 127.0.0.1 lo\nchannel-delroute 127.0.0.1 lo\n");
}

TEST_F(ServerTest, ScriptedFaultsEndInTheirFailure) {
    struct Case {
        json script;
        std::string interface;  // or a port where nothing listens
        int32_t failure;
        std::string lastError;
        std::string logged;
    };
    const Case cases[] = {
        {{{"password", "pw"}, {"status", 403}, {"reason", "Forbidden"}},
         "",
         kFailureHandshake,
         "Handshake failed",
         "t1/0 Tunnel handshake failed: Forbidden"},
        {{{"raw", "HTTP/1.1 201\r\n\r\n"}},
         "",
         kFailureBadResponse,
         "Bad server response",
         "t1/0 Remote sent an unexpected response"},
        {{{"password", "pw"}, {"close", "Tunnel disabled"}},
         "",
         kFailureNegotiation,
         "Tunnel Negotiation failed",
         "t1/0 Negotiation failed: Tunnel disabled"},
        {{{"password", "wrong"}},
         "",
         kFailureNegotiation,
         "Tunnel Negotiation failed",
         "t1/0 Negotiation failed: Authentication failed"},
        {{{"password", "pw"}},
         "nosuchif0",
         kFailureNoInterface,
         "Could not bind to interface",
         "t1/nosuchif0 Interface not ready"},
        {{{"password", "pw"}},
         "closed port",
         kFailureConnection,
         "Connection failed",
         "t1/0 Connection could not be established"},
    };
    for (const Case& c : cases) {
        server.setScript(c.script);
        clearChannels();
        BondingChannel& ch = addChannel();
        if (c.interface == "closed port") {
            ch.serverPortOverride = unused_port();
        } else {
            ch.interface = c.interface;
        }
        LogCapture log;
        EXPECT_TRUE(runUntil([&] { return ch.lastFailure != 0; })) << c.script;
        EXPECT_EQ(ch.lastFailure, c.failure) << c.script;
        EXPECT_EQ(tunnel_error_text(ch.lastFailure), c.lastError) << c.script;
        EXPECT_TRUE(log.contains(c.logged)) << c.script;
        EXPECT_EQ(ch.state, kChannelDisconnected);
    }
    EXPECT_TRUE(server.waitFor("auth", [](const json& e) { return e["valid"] == false; }))
        << "the server refused the wrong password";
}

TEST_F(ServerTest, ACertificateOfAnotherAuthorityIsRefused) {
    TestCertificateAuthority other("other CA");
    SslContextPtr strict = make_client_context(&other);
    tunnel->tlsContext = strict.get();
    LogCapture log;
    ASSERT_TRUE(runUntil([&] { return channel().lastFailure != 0; }));
    EXPECT_EQ(channel().lastFailure, kFailureCertificate);
    EXPECT_TRUE(log.contains("t1/0 Certificate could not be validated"));
    EXPECT_EQ(server.count("request"), 0u);
}

// An address from a lookup is checked against the name it was looked up for (the certificate
// names localhost and 127.0.0.1), not against the address.
TEST_F(ServerTest, AnAddressIsCheckedAgainstTheNameItWasLookedUpFor) {
    call_on_loop(loop, [&] {
        tunnel->serverEndpoints = {{"127.0.0.1", tunnel->serverPort, "bond.example"}};
    });
    ASSERT_TRUE(runUntil([&] { return channel().lastFailure != 0; }));
    EXPECT_EQ(channel().lastFailure, kFailureCertificate);
    EXPECT_EQ(server.count("request"), 0u);
    call_on_loop(loop, [&] { tunnel->serverEndpoints[0].name = "localhost"; });
    EXPECT_TRUE(runUntil([&] { return channel().state == kChannelConnected; }, 20s));
}

// Channels of one tunnel join one server session; a session changed under a connected channel
// is refused; a new session after all went down starts the counters afresh.
TEST_F(ServerTest, ChannelsShareTheSessionAndANewSessionStartsAfresh) {
    addChannel();
    ASSERT_TRUE(runUntil([&] {
        return channel(0).state == kChannelConnected && channel(1).state == kChannelConnected &&
               channel(0).stats()->total.sent > 5;
    }));
    const std::vector<json> starts = server.events("start");
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(starts[0]["message"]["session"], starts[1]["message"]["session"]);
    EXPECT_EQ(tunnel->remoteSession, starts[0]["message"]["session"]);
    EXPECT_EQ(std::set<int>({starts[0]["channel"], starts[1]["channel"]}), std::set<int>({0, 1}));

    server.setScript({{"password", "pw"}, {"start", {{"session", "elsewhere"}}}});
    BondingChannel& third = addChannel();
    LogCapture log;
    ASSERT_TRUE(runUntil([&] { return third.lastFailure != 0; }));
    EXPECT_EQ(third.lastFailure, kFailureSession);
    EXPECT_STREQ(tunnel_error_text(third.lastFailure), "Invalid session id");
    EXPECT_TRUE(log.contains("t1/2 Tunnel session ID was not accepted"));
    third.enabled = false;

    server.setScript({{"password", "pw"}});
    const uint32_t sentBefore = channel(0).stats()->total.sent;
    const size_t eventsBefore = server.eventCount();
    pinging = false;
    tunnel->enabled = false;
    ASSERT_TRUE(runUntil([&] {
        return channel(0).state == kChannelDisconnected && channel(1).state == kChannelDisconnected;
    }));
    tunnel->localSession = std::string(32, 'n');  // as a restarted client
    tunnel->enabled = true;
    ASSERT_TRUE(runUntil([&] { return channel(0).state == kChannelConnected; }));
    const json restart = *server.waitFor("start", {}, eventsBefore);
    EXPECT_NE(restart["message"]["session"], starts[0]["message"]["session"]);
    EXPECT_EQ(tunnel->remoteSession, restart["message"]["session"]);
    EXPECT_LT(channel(0).stats()->total.sent, sentBefore);
    // The channel that reconnects first resets the numbering; each asks for two values.
    ASSERT_TRUE(server.waitFor(
        "packet", [](const json& e) { return e["type"] == 5 && e["sequence"] == 0; }, eventsBefore))
        << "control numbering starts again";
}

// Without acknowledgements a pinging channel stalls after "maximumLatency" and closes once
// nothing came back for the idle time-out (5 s with a 1 s ping interval).
TEST_F(ServerTest, ChannelStallsAndClosesWhenAcknowledgementsStop) {
    tunnel->idlePingInterval = 1000;
    channel().maximumLatency = 300;
    // Pings stay in flight for the whole "maximumLatency", not a few loopback latencies, so some
    // are always out once the acknowledgements stop.
    channel().latencyThresholdMultiplier = 1000;
    ASSERT_TRUE(runUntil([&] {
        return channel().state == kChannelConnected && channel().stats()->currentLatency != 0;
    }));
    server.command({{"cmd", "ack"}, {"on", false}});
    const int64_t stopped = monotonic_us();
    // The time-out counts from the last acknowledgement or the last data received, whichever
    // is older; both come just before the acknowledgements stop.
    uint64_t lastHeard = 0;
    ASSERT_TRUE(runUntil([&] {
        lastHeard = std::min(channel().lastAckTime, channel().lastReceiveTime);
        return channel().state == kChannelStalled;
    }));
    EXPECT_GE(monotonic_us() - stopped, 250000);
    LogCapture log;
    // It reconnects in the same tick: the log tells the close.
    ASSERT_TRUE(runUntil([&] { return log.contains("t1/0 Channel timeout"); }, 8s));
    EXPECT_GE(uint64_t(monotonic_us()) - lastHeard, 5000000u);
    EXPECT_TRUE(log.contains("t1/0 Connection closed"));
    server.command({{"cmd", "ack"}, {"on", true}});
}

// A link's delay holds each packet and its acknowledgement back, so that the channel measures the
// round trip of both; once it has, packets keep being acknowledged, none is taken for lost and the
// last ones held are delivered too.
TEST_F(ServerTest, ADelayedLinkHoldsPacketsAndAcknowledgementsBack) {
    constexpr uint32_t kDelayMs = 20;
    constexpr uint64_t kRoundTripUs = 2 * kDelayMs * 1000;
    ASSERT_TRUE(runUntil([&] {
        return channel().state == kChannelConnected && channel().stats()->currentLatency != 0;
    }));
    EXPECT_LT(channel().stats()->currentLatency, kRoundTripUs / 2);
    server.command({{"cmd", "link"}, {"channel", 0}, {"delayMs", kDelayMs}});
    ASSERT_TRUE(runUntil([&] {
        return channel().stats()->currentLatency >= kRoundTripUs * 9 / 10;
    })) << channel().stats()->currentLatency;
    const ChannelCounters before = channel().stats()->total;
    ASSERT_TRUE(
        runUntil([&] { return channel().stats()->total.sentAcked >= before.sentAcked + 50; }));
    EXPECT_GE(channel().stats()->currentLatency, kRoundTripUs * 9 / 10);
    // The last packets held back arrive without others behind them to carry them along.
    call_on_loop(loop, [&] { tunnel->idlePingInterval = 60000; });
    pinging = false;
    EXPECT_TRUE(runUntil([&] { return channel().stats()->inTransit == 0; }))
        << channel().stats()->inTransit << " still in transit";
    EXPECT_EQ(channel().stats()->total.sentLost, before.sentLost) << "handed back, not delivered";
}

// What a hostile server sends ends the attempt with a failure and bounded memory.
TEST_F(ServerTest, HostileRepliesFailCleanly) {
    const std::string upgraded = "HTTP/1.1 201 Created\r\n\r\n";
    std::string authFlood;
    for (int i = 0; i < 30000; ++i)
        authFlood += R"({"action":"auth","challenge":"x"})"
                     "\r\n";
    struct Case {
        json script;
        int32_t failure;
        std::string logged;
    };
    const Case cases[] = {
        {{{"raw", std::string(200000, 'H')}, {"rawHold", "read"}},
         kFailureBadResponse,
         "Reply head longer than 131072 bytes"},
        {{{"raw", upgraded + std::string(100000, '{')}, {"rawHold", "read"}},
         kFailureBadResponse,
         "Handshake line longer than 65536 bytes"},
        {{{"raw", "HTTP/1.1 201 Cre"}}, kFailureClosed, "Connection was closed remotely"},
        {{{"raw", std::string("\x16\x03\x01\x02\x05hello\r\n\r\n")}},
         kFailureBadResponse,
         "Remote sent an unexpected response"},
        {{{"raw", upgraded + authFlood}, {"rawHold", "still"}},
         kFailureBadResponse,
         "does not fit the write buffer"},
    };
    for (const Case& c : cases) {
        server.setScript(c.script);
        clearChannels();
        BondingChannel& ch = addChannel();
        LogCapture log;
        EXPECT_TRUE(runUntil([&] { return ch.lastFailure != 0; }, 15s))
            << c.script.dump().substr(0, 80);
        EXPECT_EQ(ch.lastFailure, c.failure) << c.script.dump().substr(0, 80);
        EXPECT_TRUE(log.contains(c.logged)) << c.script.dump().substr(0, 80);
        EXPECT_EQ(ch.state, kChannelDisconnected);
        server.command({{"cmd", "drop"}});
    }
}

// A server that never answers the UDP token: the token goes out again once a second, and 100
// steps of 50 ms after the connect attempt (the new session's reset starts them at 10) the
// channel falls back to carrying its data over TLS as type-3 packets, acknowledged.
TEST_F(ServerTest, UnansweredUdpTokenFallsBackToTlsAfterFiveSeconds) {
    const int sink = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ASSERT_EQ(bind(sink, reinterpret_cast<sockaddr*>(&address), size), 0);
    ASSERT_EQ(getsockname(sink, reinterpret_cast<sockaddr*>(&address), &size), 0);
    server.setScript({{"password", "pw"},
                      {"start",
                       {{"preferSSL", false},
                        {"host", "127.0.0.1"},
                        {"port", std::to_string(ntohs(address.sin_port))}}}});
    LogCapture log;
    std::chrono::steady_clock::time_point attempt{};
    ASSERT_TRUE(runUntil([&] {
        if (channel().state == kChannelConnecting && attempt == decltype(attempt){})
            attempt = std::chrono::steady_clock::now();
        return channel().state == kChannelConnected;
    }));
    const auto fallbackAfter = std::chrono::steady_clock::now() - attempt;
    EXPECT_GE(fallbackAfter, 4400ms);
    EXPECT_LE(fallbackAfter, 7000ms) << "steps of 50 ms may stretch on a loaded machine";
    EXPECT_TRUE(channel().sslFallback);
    EXPECT_TRUE(log.contains("t1/0 UDP handshake failed, using SSL-fallback"));

    const std::string token = (*server.waitFor("start"))["message"]["handshake"];
    int tokens = 0;
    char datagram[64];
    for (ssize_t got; (got = recv(sink, datagram, sizeof datagram, MSG_DONTWAIT)) >= 0;) {
        EXPECT_EQ(std::string(datagram, size_t(got)), token);
        ++tokens;
    }
    ::close(sink);
    EXPECT_EQ(tokens, 5) << "the first token and one a second until the fallback";

    const uint8_t payload[] = {7, 7, 7};
    bool sent = false;
    ASSERT_TRUE(runUntil([&] {
        if (!sent)
            sent = channel().sendDataPacket(3, 1, payload, sizeof payload, true);
        return sent && channel().lastReceiveTime > channel().lastDataSendTime;
    }));
    EXPECT_TRUE(
        server.waitFor("packet", [](const json& e) { return e["type"] == 3 && e["flow"] == 3; }));
}

// Mode 1: the frames go over a plain TCP connection of the channel's own to the same port, and
// the server acknowledges them on the control connection.
TEST_F(ServerTest, TcpTransportChannelConnectsAndCarriesAcknowledgedDataBothWays) {
    LogCapture log;
    channel().preferTCP = true;
    server.setScript({{"password", "pw"}, {"start", {{"transportMode", 1}, {"preferSSL", false}}}});
    const uint8_t payload[] = {1, 2, 3, 4};
    bool sent = false;
    ASSERT_TRUE(runUntil([&] {
        if (channel().state == kChannelConnected && !sent)
            sent = channel().sendDataPacket(3, 9, payload, sizeof payload, true);
        // The tunnel's tick flushes its transports.
        if (channel().dataTransport)
            channel().dataTransport->flush();
        return sent && channel().stats()->currentLatency != 0 &&
               channel().lastReceiveTime > channel().lastDataSendTime && server.count("frame") >= 2;
    }));
    EXPECT_TRUE(log.contains("t1/0 is now connected (TCP)"));
    const json auth = *server.waitFor("auth");
    EXPECT_EQ(auth["answer"]["transportMode"], 1);
    const json start = *server.waitFor("start");
    const json upgrade = *server.waitFor("request", [](const json& e) { return e["plain"]; });
    EXPECT_EQ(upgrade["line"],
              "GET /" + start["message"]["response"].get<std::string>() + " HTTP/1.1");
    EXPECT_EQ(upgrade["headers"]["Upgrade"], "--Tarvik-Tunnel-TCP");
    EXPECT_EQ(upgrade["headers"]["Version"], "0100");
    EXPECT_TRUE(server.waitFor("frame", [](const json& e) {
        return e["flow"] == 3 && e["fragment"] == 9 && e["length"] == 4;
    }));
    EXPECT_EQ(server.count("packet"), server.events("packet").size());
    EXPECT_FALSE(server.waitFor(
        "packet", [](const json& e) { return e["type"] == 3; }, 0, 0ms))
        << "no data over TLS";
}

}  // namespace
