// The transparent proxy of a running meroclient against the test bonding server's proxy end:
// nftables in the client's namespace redirects TCP towards a service in the server's namespace
// to the proxy port; the server connects out and the bytes come back through the tunnel. The
// server's own Opens (the reverse proxy) are refused for the unit's loopback, link-local and
// own service addresses and for a bad address record; a repeated Open changes nothing.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "echo_service.h"
#include "server_network.h"
#include "socket_test_data.h"
#include "tunnel_client.h"

namespace {

using nlohmann::json;

constexpr const char* kProxyPort = "7300";
constexpr uint16_t kEchoPort = 7000;
constexpr size_t kTransferBytes = 10 << 20;
constexpr uint16_t kProxyClose = 2;
constexpr uint16_t kProxyOpen = 1;

class TransparentProxyTest : public ::testing::Test {
  protected:
    void SetUp() override {
        client = std::make_unique<TunnelClient>(
            json::array({authority.trustRequest(),
                         ServerNetwork::create_tunnel_request(),
                         {{"target", "tunnel"},
                          {"action", "create-interfaces"},
                          {"interfaces", {{"cl0", {{"enabled", false}}}}}},
                         {{"target", "tunnel"},
                          {"action", "enable-proxy"},
                          {"host", "0.0.0.0"},
                          {"port", kProxyPort},
                          {"interface", "cl0"}}}));
        ASSERT_TRUE(client->ready()) << client->process().errors();
        network = std::make_unique<ServerNetwork>(client->ns(), authority);
        ASSERT_TRUE(network->ready());
        network->server().setScript({{"password", "pw"}, {"start", {{"reverseProxy", true}}}});
        const std::string rules = client->dir().file("proxy.nft");
        ASSERT_TRUE(write_file(rules, std::string("table ip proxy {\n chain out {\n"
                                                  "  type nat hook output priority -100;\n"
                                                  "  ip daddr ") +
                                          ServerNetwork::kServiceAddress + " tcp dport " +
                                          std::to_string(kEchoPort) +
                                          " redirect to :" + kProxyPort + "\n }\n}\n"));
        ASSERT_EQ(client->inside("nft -f " + rules), 0);
        // The tunnel coming up passes the proxy port and interface to the event.
        const std::string script = client->dir().file("scripts/enable-bondingproxy.sh");
        ASSERT_TRUE(write_file(
            script, "#!/bin/sh\necho \"$@\" > " + client->dir().file("proxy-event") + "\n"));
        ASSERT_EQ(chmod(script.c_str(), 0700), 0);
        ASSERT_EQ(client->ask(
                      {{"action", "set-interface"}, {"index", 0}, {"values", {{"enabled", true}}}}),
                  R"({"result":"ok"})");
        ASSERT_EQ(client->waitForConnected(1)["channelConnected"], 1) << client->process().errors();
    }

    // The flags of the client's packets on its proxy server flows for `tag`, in order.
    std::vector<int> reverseFlags(int tag) {
        std::vector<int> flags;
        for (const json& e : network->server().events("proxy-reverse"))
            if (e["tag"] == tag)
                flags.push_back(e["flags"]);
        return flags;
    }

    ServerAuthority authority{"proxy test CA"};
    std::unique_ptr<TunnelClient> client;
    std::unique_ptr<ServerNetwork> network;
};

TEST_F(TransparentProxyTest, RedirectedConnectionCarriesTenMegabytesBothWaysThroughTheServer) {
    int listener = -1;
    network->ns().runInside(
        [&] { listener = listen_tcp(ServerNetwork::kServiceAddress, kEchoPort); });
    ASSERT_GE(listener, 0);
    EchoService echo(listener);
    const std::string sent = pattern(kTransferBytes);
    std::string received;
    client->ns().runInside([&] {
        const int fd = connect_tcp(ServerNetwork::kServiceAddress, kEchoPort);
        ASSERT_GE(fd, 0);
        received = round_trip(fd, sent);
        ::close(fd);
    });
    ASSERT_EQ(received.size(), sent.size());
    EXPECT_TRUE(received == sent);
    EXPECT_EQ(echo.accepted, 1);
    const auto connects = network->server().events("proxy-connect");
    ASSERT_EQ(connects.size(), 1u);
    EXPECT_EQ(connects[0]["destination"], std::string(ServerNetwork::kServiceAddress) + ":7000");
    EXPECT_EQ(connects[0]["tag"], 1023);
    EXPECT_EQ(read_file(client->dir().file("proxy-event")), "7300 cl0\n");
}

TEST_F(TransparentProxyTest, ServerOpensAreRefusedForTheUnitsOwnAddressesAndBadRecords) {
    int listener = -1;
    client->ns().runInside([&] { listener = listen_tcp("10.71.0.2", 7500); });
    ASSERT_GE(listener, 0);
    EchoService service(listener);
    struct Case {
        int tag;
        const char* address;
        int port;
        int size;
        int answer;
    };
    const Case cases[] = {
        {1, "127.0.0.1", 5113, 16, kProxyClose},  // loopback: the control link
        {2, "169.254.1.1", 80, 16, kProxyClose},  // link-local
        {3, "0.0.0.0", 7500, 16, kProxyClose},    // unspecified
        {4, "10.71.0.2", 5113, 16, kProxyClose},  // the control port on the unit's own address
        {5, "10.71.0.2", 7500, 8, kProxyClose},   // a short record
        {6, "10.71.0.2", 7500, 24, kProxyClose},  // a long one
        {7, "10.71.0.2", 7500, 16, kProxyOpen},   // allowed: connected and confirmed
    };
    for (const Case& c : cases)
        network->server().command({{"cmd", "proxy-open"},
                                   {"tag", c.tag},
                                   {"address", c.address},
                                   {"port", c.port},
                                   {"size", c.size}});
    for (const Case& c : cases) {
        ASSERT_TRUE(wait_until([&] { return !reverseFlags(c.tag).empty(); }))
            << "no answer for " << c.tag;
        EXPECT_EQ(reverseFlags(c.tag)[0], c.answer) << c.address << ":" << c.port;
    }
    // A repeated Open leaves the live session alone.
    network->server().command({{"cmd", "proxy-open"},
                               {"tag", 7},
                               {"address", "10.71.0.2"},
                               {"port", 7500},
                               {"size", 16}});
    network->server().command({{"cmd", "proxy-open"},
                               {"tag", 8},
                               {"address", "127.0.0.1"},
                               {"port", 5113},
                               {"size", 16}});
    ASSERT_TRUE(wait_until([&] { return !reverseFlags(8).empty(); }));
    EXPECT_EQ(reverseFlags(7), std::vector<int>{kProxyOpen});
    EXPECT_EQ(service.accepted, 1) << "only the allowed destination was connected";
    EXPECT_TRUE(client->process().logged("Refused proxy session 1 to 127.0.0.1:5113"));
    EXPECT_TRUE(client->process().logged("own service port 5113"));
}

// The client ends on SIGTERM while sessions of both kinds carry data: the listener goes before
// the tunnel it feeds, the sessions with their flows, and the exit is clean.
TEST_F(TransparentProxyTest, TerminationWithLiveSessionsBothWaysIsClean) {
    constexpr int kConnections = 4;
    constexpr int kReverseTag = 7;
    int listener = -1;
    network->ns().runInside(
        [&] { listener = listen_tcp(ServerNetwork::kServiceAddress, kEchoPort); });
    ASSERT_GE(listener, 0);
    EchoService echo(listener);
    int reverseListener = -1;
    client->ns().runInside([&] { reverseListener = listen_tcp("10.71.0.2", 7500); });
    ASSERT_GE(reverseListener, 0);
    EchoService reverse(reverseListener);
    // Each connection sends more than comes back unread, so that its queues are full both ways.
    std::vector<int> connections;
    client->ns().runInside([&] {
        for (int i = 0; i < kConnections; ++i)
            connections.push_back(connect_tcp(ServerNetwork::kServiceAddress, kEchoPort));
    });
    std::vector<std::thread> writers;
    for (const int fd : connections) {
        ASSERT_GE(fd, 0);
        writers.emplace_back([fd] {
            const std::string piece = pattern(65536);
            while (send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) > 0) {
            }
        });
    }
    network->server().command({{"cmd", "proxy-open"},
                               {"tag", kReverseTag},
                               {"address", "10.71.0.2"},
                               {"port", 7500},
                               {"size", 16}});
    ASSERT_TRUE(wait_until([&] {
        return echo.accepted == kConnections && reverse.accepted == 1 &&
               reverseFlags(kReverseTag) == std::vector<int>{kProxyOpen};
    }));
    client->process().signal(SIGTERM);
    EXPECT_EQ(client->process().exitCode(), 0);
    for (const int fd : connections)
        shutdown(fd, SHUT_RDWR);
    for (std::thread& writer : writers)
        writer.join();
    for (const int fd : connections)
        ::close(fd);
    const std::string log = client->process().errors();
    EXPECT_EQ(log.find("freed during callback"), std::string::npos) << log;
    EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
}

}  // namespace
