#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <vector>

#include "log_capture.h"
#include "wait_until.h"
#include "web/webinterfaceclient.h"
#include "web_interface_fixture.h"

namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

class WebInterfaceTest : public testing::Test, public WebInterfaceFixture {
  protected:
    void SetUp() override {
        std::filesystem::create_directories(root.file("tunnel/car"));
        std::ofstream(root.file("tunnel/car/index.html")) << "tunnel page";
        std::ofstream(root.file("index.html")) << "front page";
    }

    // A WebSocket of an endpoint after its 101; null when refused.
    std::unique_ptr<RawHttpPeer> openSocket(uint16_t port, const std::string& target) {
        auto peer = std::make_unique<RawHttpPeer>(port);
        if (!peer->send(upgrade_request(target)))
            return nullptr;
        const auto response = peer->response();
        if (!response || response->statusLine != "HTTP/1.1 101 Switching protocols")
            return nullptr;
        return peer;
    }

    // The reply to one configuration message; none when nothing comes.
    std::optional<json> ask(RawHttpPeer& peer, const std::string& message) {
        if (!peer.send(client_frame(kWsText, message)))
            return std::nullopt;
        const auto frame = peer.frame();
        if (!frame)
            return std::nullopt;
        return json::parse(frame->payload);
    }

    uint32_t onMain(std::function<uint32_t()> read) {
        uint32_t value = 0;
        call_on_loop(main, [&] { value = read(); });
        return value;
    }
};

TEST_F(WebInterfaceTest, NoPortBeforeAHostIsNamed) {
    EXPECT_EQ(command({{"action", "set-webinterface"}, {"allowMonitor", false}}),
              R"({"result":"ok"})");
    EXPECT_EQ(boundPort(), 0);
    EXPECT_FALSE(webSettings().allowMonitor);
    EXPECT_EQ(webSettings().configApiKey, "");
}

TEST_F(WebInterfaceTest, RoutingAnswers) {
    const uint16_t port = listen();
    ASSERT_NE(port, 0);
    const struct {
        std::string request;
        int status;
    } cases[] = {
        {upgrade_request("/tunnel/other/config?cfg-key"), 404},
        {plain_request("/tunnel/other/file.js"), 404},
        {plain_request("/tunnel/car/config?cfg-key"), 405},
        {upgrade_request("/tunnel/car/config?mon-key"), 403},
        {upgrade_request("/tunnel/car/config"), 403},
        {upgrade_request("/tunnel/car/config?"), 403},
        {upgrade_request("/tunnel/car/config?key=cfg-key"), 403},
        {upgrade_request("/tunnel/car/config?cfg-ke"), 403},
        {upgrade_request("/tunnel/car/config?cfg-key", "12"), 405},
        {upgrade_request("/tunnel/car/monitor?wrong"), 403},
        {plain_request("/tunnel/car/monitor?mon-key"), 405},
        {plain_request("/tunnel/car/index.html"), 200},
        {plain_request("/tunnel/car/monitor?mon-key", "POST"), 405},
        {upgrade_request("/tunnel/config?cfg-key"), 101},
        {upgrade_request("/tunnel/car/config?cfg-key"), 101},
        {upgrade_request("/tunnel/car/monitor/x?mon-key"), 101},
        {upgrade_request("/tunnel/car/monitor?cfg-key"), 101},
        {upgrade_request("/tunnel/monitor?mon-key"), 101},
    };
    for (const auto& c : cases)
        EXPECT_EQ(status_of(port, c.request), c.status) << c.request;

    command({{"action", "set-webinterface"}, {"allowConfig", false}, {"allowMonitor", false}});
    EXPECT_EQ(status_of(port, upgrade_request("/tunnel/car/config?cfg-key")), 403);
    EXPECT_EQ(status_of(port, plain_request("/tunnel/car/config?cfg-key", "POST")), 405);
    EXPECT_EQ(status_of(port, upgrade_request("/tunnel/car/monitor?mon-key")), 403);
    // An empty configuration key admits nobody, not even an empty query.
    command({{"action", "set-webinterface"}, {"allowConfig", true}, {"configApiKey", ""}});
    EXPECT_EQ(status_of(port, upgrade_request("/tunnel/car/config?")), 403);
    EXPECT_EQ(status_of(port, upgrade_request("/tunnel/car/config")), 403);
}

TEST_F(WebInterfaceTest, WithoutATunnelEveryTunnelPathIs500) {
    main.webInterfaceThread()->setTunnel(nullptr);
    const uint16_t port = listen();
    EXPECT_EQ(status_of(port, upgrade_request("/tunnel/car/config?cfg-key")), 500);
    EXPECT_EQ(status_of(port, plain_request("/tunnel/car/index.html")), 500);
    EXPECT_EQ(status_of(port, plain_request("/index.html")), 200);
}

TEST_F(WebInterfaceTest, ASecondRequestRebindsAndOpenConnectionsSurvive) {
    const uint16_t port = listen();
    ASSERT_NE(port, 0);
    auto socket = openSocket(port, "/tunnel/car/config?cfg-key");
    ASSERT_TRUE(socket);
    RawHttpPeer plain(port);
    ASSERT_TRUE(wait_until([&] { return main.webInterfaceThread()->clientCount() == 2; }));

    EXPECT_EQ(listen(std::to_string(port)), port);
    EXPECT_EQ(status_of(port, plain_request("/index.html")), 200);
    EXPECT_TRUE(ask(*socket, R"({"action":"get"})"));
    ASSERT_TRUE(plain.send(plain_request("/index.html")));
    EXPECT_TRUE(plain.response());

    // An address that cannot be bound (normally of no interface here) leaves no listener until
    // the next request with a host.
    RawHttpPeer blocker(port);
    LogCapture log;
    command({{"action", "set-webinterface"}, {"host", "203.0.113.202"}, {"port", "1"}});
    EXPECT_EQ(boundPort(), 0);
    EXPECT_TRUE(log.contains("Could not bind to "));
    EXPECT_EQ(listen(std::to_string(port)), port);
}

TEST_F(WebInterfaceTest, ConfigurationMessages) {
    const uint16_t port = listen();
    auto socket = openSocket(port, "/tunnel/car/config?cfg-key");
    ASSERT_TRUE(socket);

    const auto got = ask(*socket, R"({"action":"get","extra":1})");
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)["action"], "get");
    EXPECT_EQ((*got)["result"], "ok");
    EXPECT_EQ((*got)["values"]["encryption"]["type"], "bool");
    EXPECT_FALSE((*got)["values"].contains("password"));
    EXPECT_FALSE((*got)["values"].contains("monitorApiKey"));

    const auto set =
        ask(*socket, R"({"action":"set","values":{"maxConcurrentChannels":3,"password":"x"}})");
    ASSERT_TRUE(set);
    EXPECT_EQ(set->dump(),
              json({{"action", "set"}, {"result", "ok"}, {"values", (*set)["values"]}}).dump());
    EXPECT_EQ((*set)["values"]["maxConcurrentChannels"]["value"], 3);
    EXPECT_EQ(onMain([&] { return main.tunnel.ipQoSGroup.maxConcurrentChannels; }), 3u);
    EXPECT_TRUE(onMain([&] { return uint32_t(main.tunnel.password.empty()); }));
    EXPECT_EQ(ask(*socket, R"({"action":"set"})")->dump(), R"({"action":"set","result":"error"})");

    // Broken or non-object documents are logged and answered with nothing.
    LogCapture log;
    for (const char* quiet : {"{broken", "[1,2]", "\"text\"", R"({"action":"get-presets"})"}) {
        ASSERT_TRUE(socket->send(client_frame(kWsText, quiet)));
        EXPECT_TRUE(socket->quietFor(200)) << quiet;
    }
    EXPECT_TRUE(log.contains("Error handling http request: "));
    ASSERT_TRUE(socket->send(client_frame(kWsText, R"({"action":"reset"})")));
    EXPECT_TRUE(socket->quietFor(200));
    EXPECT_TRUE(wait_until([&] { return log.contains("Restarting tunnel car"); }));
    EXPECT_TRUE(ask(*socket, R"({"action":"get"})"));

    for (const char* closing : {R"({"action":"delete"})", "{}", "null"}) {
        auto other = openSocket(port, "/tunnel/car/config?cfg-key");
        ASSERT_TRUE(other);
        ASSERT_TRUE(other->send(client_frame(kWsText, closing)));
        EXPECT_TRUE(other->closedByServer()) << closing;
    }
}

TEST_F(WebInterfaceTest, MonitorSendsTheSchemaThenSamples) {
    const uint16_t port = listen();
    auto socket = openSocket(port, "/tunnel/car/monitor?mon-key");
    ASSERT_TRUE(socket);
    const auto schemaFrame = socket->frame();
    ASSERT_TRUE(schemaFrame);
    const json schema = json::parse(schemaFrame->payload);
    ASSERT_EQ(schema["global"].size(), 4u);
    ASSERT_EQ(schema["channel"].size(), 10u);
    EXPECT_EQ(schema["names"], json({"lo"}));
    EXPECT_EQ(schema["channel"][0]["states"][5], "Stalled");
    EXPECT_EQ(schema["global"][1].dump(),
              R"({"color":["#fff","#aaa"],"max":256,"name":"Queued Items"})");

    constexpr int kSamples = 10;
    const auto start = steady_clock::now();
    for (int i = 0; i < kSamples; ++i) {
        const auto frame = socket->frame();
        ASSERT_TRUE(frame);
        const json sample = json::parse(frame->payload);
        ASSERT_EQ(sample.size(), 2u) << frame->payload;
        EXPECT_EQ(sample[0].size(), 4u);
        EXPECT_EQ(sample[1].size(), 10u);
        EXPECT_EQ(sample[1][9], 250);  // the channel's packet limit
    }
    // The tick sends one sample per 50 ms at most.
    EXPECT_GE(steady_clock::now() - start, milliseconds(50 * (kSamples - 2)));

    // Anything a monitor connection sends closes it, and it leaves the monitor.
    ASSERT_TRUE(socket->send(client_frame(kWsText, "hello")));
    EXPECT_TRUE(socket->drainUntilClosed());
    EXPECT_TRUE(wait_until(
        [&] { return onMain([&] { return main.tunnel.monitor->clientCount(); }) == 0; }));
}

// A frame sent right behind the upgrade request waits for the move and is answered there; a
// peer that asks for settings without ever reading is closed once its buffer is full.
TEST_F(WebInterfaceTest, ConfigurationPeersThatRushOrNeverRead) {
    const uint16_t port = listen();
    RawHttpPeer rushing(port);
    ASSERT_TRUE(rushing.send(upgrade_request("/tunnel/car/config?cfg-key") +
                             client_frame(kWsText, R"({"action":"get"})")));
    ASSERT_TRUE(rushing.response());
    const auto frame = rushing.frame();
    ASSERT_TRUE(frame);
    EXPECT_EQ(json::parse(frame->payload)["action"], "get");

    auto silent = openSocket(port, "/tunnel/car/config?cfg-key");
    ASSERT_TRUE(silent);
    const int small = 4096;
    setsockopt(silent->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    std::string gets;
    for (int i = 0; i < 2000; ++i)
        gets += client_frame(kWsText, R"({"action":"get"})");
    ASSERT_TRUE(silent->send(gets));
    // The server gives up on it; reading what is left through its small window would be slow.
    EXPECT_TRUE(wait_until([&] { return main.webInterfaceThread()->clientCount() == 1; },
                           std::chrono::seconds(60)));
    EXPECT_TRUE(ask(rushing, R"({"action":"get"})"));
}

// A burst of requests is answered a few per loop pass with the connection's reading paused
// meanwhile, and none of them is lost; the peer can go on asking afterwards.
TEST_F(WebInterfaceTest, ABurstOfConfigurationRequestsIsAnsweredWhole) {
    const uint16_t port = listen();
    auto peer = openSocket(port, "/tunnel/car/config?cfg-key");
    ASSERT_TRUE(peer);
    const int burst = 10 * HTTPServerClient::kWebSocketMessagesPerPass + 3;
    std::string gets;
    for (int i = 0; i < burst; ++i)
        gets += client_frame(kWsText, R"({"action":"get"})");
    ASSERT_TRUE(peer->send(gets));
    int answered = 0;
    while (answered < burst) {
        const auto frame = peer->frame();
        if (!frame)
            break;
        answered += json::parse(frame->payload)["action"] == "get";
    }
    EXPECT_EQ(answered, burst);
    EXPECT_TRUE(ask(*peer, R"({"action":"get"})"));
}

// Idle connections cannot crowd out new ones.
TEST_F(WebInterfaceTest, ConnectionFloodIsBounded) {
    const uint16_t port = listen();
    std::vector<std::unique_ptr<RawHttpPeer>> idle;
    for (size_t i = 0; i < WebInterfaceThread::kMaxClients + 8; ++i)
        idle.push_back(std::make_unique<RawHttpPeer>(port));
    EXPECT_EQ(status_of(port, plain_request("/index.html")), 200);
    EXPECT_LE(main.webInterfaceThread()->clientCount(), WebInterfaceThread::kMaxClients);
}

// Whoever holds only the monitor key cannot keep configuration out: with every WebSocket place
// taken, a new monitor is refused, but a configuration connection with the right key gets in
// and the monitor open longest closes for it; unauthenticated connections make nobody yield.
TEST_F(WebInterfaceTest, AConfigurationConnectionAlwaysFindsAPlace) {
    const uint16_t port = listen();
    std::vector<std::unique_ptr<RawHttpPeer>> monitors;
    while (monitors.size() < WebInterfaceThread::kMaxWebSockets) {
        auto socket = openSocket(port, "/tunnel/car/monitor?mon-key");
        ASSERT_TRUE(socket) << monitors.size();
        monitors.push_back(std::move(socket));
    }
    EXPECT_EQ(status_of(port, upgrade_request("/tunnel/car/monitor?mon-key")), 503);
    EXPECT_EQ(status_of(port, upgrade_request("/tunnel/car/config?mon-key")), 403);
    EXPECT_EQ(status_of(port, plain_request("/index.html")), 200);
    // A flood of silent connections while every place is a WebSocket stays within the spares.
    std::vector<std::unique_ptr<RawHttpPeer>> idle;
    for (int i = 0; i < 20; ++i)
        idle.push_back(std::make_unique<RawHttpPeer>(port));
    EXPECT_EQ(status_of(port, plain_request("/index.html")), 200);
    EXPECT_LE(main.webInterfaceThread()->clientCount(),
              WebInterfaceThread::kMaxWebSockets + WebInterfaceThread::kSpareClients);
    for (auto& monitor : monitors)
        EXPECT_TRUE(monitor->frame());
    idle.clear();

    std::vector<std::unique_ptr<RawHttpPeer>> configs;
    for (size_t yielded = 0; yielded < monitors.size(); ++yielded) {
        configs.push_back(openSocket(port, "/tunnel/car/config?cfg-key"));
        ASSERT_TRUE(configs.back()) << yielded;
        EXPECT_TRUE(ask(*configs.back(), R"({"action":"get"})")) << yielded;
        EXPECT_TRUE(monitors[yielded]->drainUntilClosed()) << yielded;
        // Only the one open longest: the reply came after its close on the same thread.
        if (yielded + 1 < monitors.size()) {
            EXPECT_TRUE(monitors[yielded + 1]->stillOpen()) << yielded;
        }
        EXPECT_EQ(status_of(port, upgrade_request("/tunnel/car/monitor?mon-key")), 503);
    }
    // Every place is a configuration connection: the one open longest makes room.
    auto last = openSocket(port, "/tunnel/car/config?cfg-key");
    ASSERT_TRUE(last);
    EXPECT_TRUE(ask(*last, R"({"action":"get"})"));
    EXPECT_TRUE(configs.front()->drainUntilClosed());
    for (size_t i = 1; i < configs.size(); ++i)
        EXPECT_TRUE(ask(*configs[i], R"({"action":"get"})")) << i;
}

// The loop ends while WebSockets are attached to the monitor and one move may still be queued.
TEST_F(WebInterfaceTest, ShutdownWithAttachedWebSockets) {
    const uint16_t port = listen();
    std::vector<std::unique_ptr<RawHttpPeer>> sockets;
    for (int i = 0; i < 3; ++i) {
        sockets.push_back(openSocket(port, "/tunnel/car/monitor?mon-key"));
        ASSERT_TRUE(sockets.back());
        ASSERT_TRUE(sockets.back()->frame());
    }
    sockets.push_back(openSocket(port, "/tunnel/car/config?cfg-key"));
    RawHttpPeer late(port);
    ASSERT_TRUE(late.send(upgrade_request("/tunnel/car/monitor?mon-key")));
    stopLoop();
    EXPECT_EQ(main.webInterfaceThread()->clientCount(), 0u);
    for (auto& socket : sockets)
        EXPECT_TRUE(socket->drainUntilClosed());
    // Stopped: the request is answered and stored, and nothing listens.
    const json request = {{"target", "system"}, {"action", "set-webinterface"}, {"host", "::1"}};
    EXPECT_EQ(MainThread::dispatchCommand(main.configHandlers(), request, MainThread::kLocalAccess),
              R"({"result":"ok"})");
    EXPECT_EQ(main.webInterfaceThread()->settings().host, "::1");
    EXPECT_EQ(main.webInterfaceThread()->listener(), nullptr);
}

}  // namespace
