// A bonding client tunnel in the test's own network namespace and the test bonding server in
// another, joined by two veth links; both ends have a tun device, so the kernel's own ping, TCP
// and UDP run through the tunnel: the client's device is 10.77.0.2, the server's 10.77.0.1.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <string>

#include "bond_server.h"
#include "bondingclienttunnel.h"
#include "eventloop/epollthread.h"
#include "log_capture.h"
#include "loop_call.h"
#include "test_pki.h"
#include "traffic.h"
#include "tunnel/tunnelenvironment.h"
#include "udp_test_network.h"

namespace e2e {

constexpr const char* kClientAddress = "10.77.0.2";
constexpr const char* kServerAddress = "10.77.0.1";
constexpr const char* kServerTun = "bs0";
// The event loop's complaint about a handler destroyed while it dispatches events.
constexpr const char* kFreedDuringCallback = "epoll handler was freed during callback";

inline udp_test::TwoLinkNetwork& network() {
    static udp_test::TwoLinkNetwork net;
    return net;
}

// The client's main loop: the environment's tick after every pass, as the program runs it.
class ClientLoop : public EPollThread {
  public:
    static constexpr int kWaitMs = 1;
    ClientLoop() : EPollThread("main", kWaitMs, true) {}
    ~ClientLoop() override {
        stop();
        join();
    }
    void onIteration() override {
        if (environment != nullptr)
            environment->tick();
    }
    TunnelEnvironment* environment = nullptr;
};

class TunnelEndToEnd : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // The server in its namespace with its tun device; its "start" members over the defaults.
    void startServer(const nlohmann::json& start);
    // Starts the server, then the client tunnel with one channel per link, and waits for both
    // channels and the tunnel to be up.
    void connect(const nlohmann::json& start, const std::vector<ServerEndpoint>& endpoints = {});
    bool bothConnected(std::chrono::milliseconds limit = std::chrono::seconds(20));
    // Runs on the client loop.
    void onLoop(std::function<void()> work) { call_on_loop(loop, std::move(work)); }
    nlohmann::json report();
    // A checked TCP transfer through the tunnel to the server, while link 1 loses `loss` of its
    // packets and then dies half-way.
    TransferResult transferOverDyingLink(uint64_t bytes, uint16_t port, double loss);

    // The client's errors, from the start of the test to the end of its teardown.
    LogCapture errors{logging::kError};
    TestCertificateAuthority authority{"e2e CA"};
    SslContextPtr context = make_client_context(&authority);
    std::unique_ptr<BondServer> server;
    ClientLoop loop;
    std::unique_ptr<TunnelEnvironment> environment;
    std::unique_ptr<BondingClientTunnel> tunnel;
};

}  // namespace e2e
