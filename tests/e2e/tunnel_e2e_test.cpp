// The bonding client's tunnel end to end: its channels over two veth links to the test bonding
// server, real packets through the tun devices at both ends, and the server's faults on the links.
#include <gtest/gtest.h>

#include <thread>

#include "channel/bondingchannel.h"
#include "log_capture.h"
#include "traffic.h"
#include "tunnel_e2e_fixture.h"

namespace e2e {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr int kPings = 100;
constexpr uint64_t kTransferBytes = 20 << 20;
constexpr uint16_t kTransferPort = 5001;
constexpr uint16_t kOrderPort = 5002;

struct Transport {
    const char* name;
    json start;
    const char* counter;  // what the server's report counts the data packets under
    double loss;          // share of link 1's data packets the server drops
};

void PrintTo(const Transport& transport, std::ostream* out) {
    *out << transport.name;
}

class Transports : public TunnelEndToEnd, public ::testing::WithParamInterface<Transport> {};

// Pings without loss, then 20 MB while link 1 loses packets both ways and dies half-way.
TEST_P(Transports, PingsAndATransferSurviveLossAndALinkThatDies) {
    ASSERT_NO_FATAL_FAILURE(connect(GetParam().start));
    EXPECT_EQ(ping(kServerAddress, kPings), kPings);

    const TransferResult result =
        transferOverDyingLink(kTransferBytes, kTransferPort, GetParam().loss);
    EXPECT_EQ(result.received, kTransferBytes);
    EXPECT_EQ(result.receivedHash, result.sentHash);

    const json r = report();
    EXPECT_GT(r.value(GetParam().counter, 0u), kTransferBytes / 1400) << r.dump();
    uint64_t dropped = 0;
    for (const json& link : r["report"]["links"])
        dropped += link.value("dropped", 0u);
    EXPECT_GT(dropped, 0u) << "the loss and the death were injected";
    EXPECT_EQ(r["report"]["invalidFlow"], 0);
}

INSTANTIATE_TEST_SUITE_P(
    EveryTransport, Transports,
    ::testing::Values(
        Transport{"udp", {{"preferSSL", false}, {"transportMode", 0}}, "udpPackets", 0.05},
        Transport{"encrypted",
                  {{"preferSSL", false}, {"transportMode", 2}, {"hmac", 5}},
                  "udpPackets",
                  0.05},
        Transport{"tls", {{"preferSSL", true}}, "tlsPackets", 0.05}),
    [](const auto& info) { return std::string(info.param.name); });

// A TCP data connection cannot lose a frame it delivered: that link only dies.
INSTANTIATE_TEST_SUITE_P(TcpTransport, Transports,
                         ::testing::Values(Transport{
                             "tcp", {{"preferSSL", false}, {"transportMode", 1}}, "tcpFrames", 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// Link 1 runs 40 ms behind link 0 with 10 ms of jitter, both ways: the fragments cross on the
// wire, yet no flow delivers a packet out of order.
TEST_F(TunnelEndToEnd, NoFlowIsReorderedUnderDelayDifferences) {
    ASSERT_NO_FATAL_FAILURE(connect({{"preferSSL", false}, {"transportMode", 0}}));
    server->command({{"cmd", "link"}, {"channel", 1}, {"delayMs", 40}, {"jitterMs", 10}});
    constexpr int kFlows = 4, kPerFlow = 300;
    const OrderResult up =
        udp_order("", network().serverNamespace(), kServerAddress, kOrderPort, kFlows, kPerFlow);
    EXPECT_EQ(up.outOfOrder, 0u);
    EXPECT_EQ(up.received, uint64_t(kFlows * kPerFlow));
    const OrderResult down =
        udp_order(network().serverNamespace(), "", kClientAddress, kOrderPort, kFlows, kPerFlow);
    EXPECT_EQ(down.outOfOrder, 0u);
    EXPECT_EQ(down.received, uint64_t(kFlows * kPerFlow));
    uint64_t early = 0;
    const json r = report();
    for (const json& flow : r["report"]["flows"])
        early += flow.value("early", 0u);
    EXPECT_GT(early, 0u) << "the links reordered fragments on the wire";
}

// The server's shutdown notice sends the client to its other endpoint, where it connects anew.
TEST_F(TunnelEndToEnd, RemoteShutdownReconnectsAtTheAlternativeEndpoint) {
    ASSERT_NO_FATAL_FAILURE(
        connect({}, {{udp_test::kServiceAddress, ""}, {udp_test::server_address(0), ""}}));
    LogCapture log;
    const size_t before = server->eventCount();
    server->command({{"cmd", "shutdown"}});
    EXPECT_TRUE(loop_eventually(
        loop, [&] { return log.contains("e2e Remote sent shutdown notification"); }));
    EXPECT_TRUE(log.contains("Using alternative endpoint server at " + udp_test::server_address(0) +
                             ":" + std::to_string(server->port())));
    EXPECT_TRUE(server->waitFor("start", {}, before)) << "a new handshake";
    ASSERT_TRUE(bothConnected());
    std::string host;
    onLoop([&] { host = tunnel->serverHost; });
    EXPECT_EQ(host, udp_test::server_address(0));
    EXPECT_EQ(ping(kServerAddress, 10), 10);
}

// Values request and settings from the server, answered from the client's tables; the TLS
// channel's data are type-3 packets.
TEST_F(TunnelEndToEnd, ValuesRequestAndSettingsRoundTrip) {
    ASSERT_NO_FATAL_FAILURE(connect({}));
    server->command({{"cmd", "values"}, {"index", 0xffff}});
    const auto values = server->waitFor("response", [](const json& e) {
        return e["index"] == 0xffff && e["values"].contains("advancedSettings");
    });
    ASSERT_TRUE(values);
    EXPECT_FALSE(values->dump().find("\"pw\"") != std::string::npos) << "no password";

    server->command({{"cmd", "settings"},
                     {"index", 0xffff},
                     {"values", {{"advancedSettings", {{"pingInterval", 321}}}}}});
    EXPECT_TRUE(loop_eventually(loop, [&] { return tunnel->pingInterval == 321u; }));
    EXPECT_TRUE(server->waitFor("response", [](const json& e) {
        return e["values"].dump().find("321") != std::string::npos;
    }));
    server->command({{"cmd", "values"}, {"index", 5}});
    EXPECT_TRUE(server->waitFor("response", [](const json& e) {
        return e["index"] == 5 && e["values"] == json{{"result", "error"}};
    })) << "no channel 5";
    EXPECT_EQ(ping(kServerAddress, 10), 10);
    EXPECT_GT(report().value("tlsPackets", 0u), 0u);
}

}  // namespace
}  // namespace e2e
