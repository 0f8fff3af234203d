/*
 * Builds a bonded tunnel between two network namespaces for a test, drives faults on its links and
 * takes it down again. The server starts first because its port is needed for the client's
 * configuration; the client tunnel is then built on the loop's thread, its tun device gets an
 * address, and the test waits for the connection. Test code reaches the tunnel through calls run
 * on that loop, while server faults and reports go through the server's commands.
 */
#include "tunnel_e2e_fixture.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "channel/bondingchannel.h"
#include "tunnel/bondingtunneldevice.h"

namespace e2e {

using json = nlohmann::json;

void TunnelEndToEnd::SetUp() {
    ASSERT_TRUE(network().ready()) << "needs root for network namespaces";
    // Only now, so that the loop and its connect threads live in the client's namespace.
    ASSERT_TRUE(loop.start());
}

// As the program does: the loop ends first, then the tunnel and the environment go, so that no
// handler is destroyed while the loop delivers events to it or to another handler.
void TunnelEndToEnd::TearDown() {
    loop.stop();
    loop.join();
    loop.environment = nullptr;
    tunnel.reset();
    environment.reset();
    // Checked after the tunnel and environment are destroyed, so complaints logged by their
    // destructors are included.
    EXPECT_FALSE(errors.contains(kFreedDuringCallback));
    server.reset();
}

void TunnelEndToEnd::startServer(const json& start) {
    BondServer::Place place;
    place.networkNamespace = network().serverNamespace();
    place.listen = "0.0.0.0";
    place.udp = udp_test::kServiceAddress;
    place.tun = kServerTun;
    place.tunAddress = std::string(kServerAddress) + "/24";
    place.alsoNamed = {udp_test::kServiceAddress, udp_test::server_address(0)};
    server = std::make_unique<BondServer>(authority, place);
    // `start` is copied in, so the host set below overrides one given by the test. A null `start`
    // becomes an object at that assignment.
    json script = {{"password", "pw"}, {"start", start}};
    // The data endpoint is the service address whichever server address a channel took.
    script["start"]["host"] = udp_test::kServiceAddress;
    server->setScript(script);
    server->command({{"cmd", "quiet"}, {"on", true}});
}

void TunnelEndToEnd::connect(const json& start, const std::vector<ServerEndpoint>& endpoints) {
    startServer(start);
    onLoop([&] {
        environment = std::make_unique<TunnelEnvironment>(&loop, json::object());
        tunnel = std::make_unique<BondingClientTunnel>(environment.get(), context.get());
        tunnel->name = "e2e";
        tunnel->password = "pw";
        tunnel->serverHost = udp_test::kServiceAddress;
        tunnel->serverPort = std::to_string(server->port());
        // Copied by value because the port is filled in here: tests leave it empty, as it is known
        // only once the server runs.
        for (ServerEndpoint endpoint : endpoints) {
            endpoint.port = tunnel->serverPort;
            tunnel->serverEndpoints.push_back(endpoint);
        }
        for (int link = 0; link < udp_test::kLinks; ++link)
            tunnel->addChannel(udp_test::client_interface(link));
        loop.environment = environment.get();
    });
    std::string device;
    onLoop([&] { device = environment->tunDevice()->interfaceName(); });
    const std::string up = "ip addr add " + std::string(kClientAddress) + "/24 dev " + device +
                           " && ip link set " + device + " up";
    ASSERT_EQ(std::system(up.c_str()), 0);
    ASSERT_TRUE(bothConnected());
}

// Connected channels alone are not enough: the tunnel itself must also have reached kTunnelUp.
bool TunnelEndToEnd::bothConnected(std::chrono::milliseconds limit) {
    return loop_eventually(
        loop,
        [&] {
            for (const auto& channel : tunnel->channels)
                if (channel->state != kChannelConnected)
                    return false;
            return tunnel->connectionState == kTunnelUp;
        },
        limit);
}

json TunnelEndToEnd::report() {
    // Report events accumulate, so the count beforehand tells a new answer from an old one: from 2
    // to 3 returns the third, still 2 returns null.
    const size_t before = server->count("report");
    server->command({{"cmd", "report"}});
    const std::vector<json> reports = server->events("report");
    return reports.size() > before ? reports.back() : json();
}

TransferResult TunnelEndToEnd::transferOverDyingLink(uint64_t bytes, uint16_t port, double loss) {
    server->command({{"cmd", "link"}, {"channel", 1}, {"loss", loss}});
    std::atomic<uint64_t> received{0};
    TransferResult result;
    // tcp_transfer blocks until the stream ends, so it runs beside this thread, which watches
    // `received` and kills link 1 in mid-stream; for 20 MiB that is after 10 MiB have arrived.
    std::thread transfer([&] {
        result = tcp_transfer(bytes, network().serverNamespace(), kServerAddress, port, received);
    });
    while (received < bytes / 2 && result.sentHash.empty())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    server->command({{"cmd", "link"}, {"channel", 1}, {"dead", true}});
    // The thread writes to locals of this method, so it must end before they go.
    transfer.join();
    return result;
}

}  // namespace e2e
