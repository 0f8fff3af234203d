// The real meroclient, configured by its command file alone, bonds both links to the test bonding
// server and carries ping and a TCP stream through loss and a link that dies.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "base/utilities.h"
#include "control_connection.h"
#include "temp_directory.h"
#include "traffic.h"
#include "tunnel_e2e_fixture.h"
#include "wait_until.h"

namespace e2e {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr uint16_t kControlPort = 5113;  // inside the test's own network namespace
constexpr uint64_t kTransferBytes = 20 << 20;
constexpr uint16_t kTransferPort = 5003;

class Meroclient {
  public:
    Meroclient(const TempDirectory& dir, const json& commands) {
        const std::string file = dir.file("meroclient.json");
        write_file(file, commands.dump(1));
        const std::string log = dir.file("meroclient.log");
        pid_ = fork();
        if (pid_ == 0) {
            const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            dup2(out, 1);
            dup2(out, 2);
            execl(MEROCLIENT_PATH, "meroclient", "--nopid", "--nowatchdog", file.c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    ~Meroclient() {
        if (pid_ > 0 && !stopped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    // The exit status after SIGTERM.
    int stop() {
        int status = -1;
        kill(pid_, SIGTERM);
        waitpid(pid_, &status, 0);
        stopped_ = true;
        return status;
    }
    json status() {
        ControlConnection link(kControlPort);
        if (!link.connected() || !link.send(R"({"target":"tunnel","action":"status"})"
                                            "\n"))
            return json();
        return json::parse(link.readLine().value_or(""), nullptr, false);
    }

  private:
    pid_t pid_ = -1;
    bool stopped_ = false;
};

// As in the in-process tests: a fixed limit, since the test server's own latency would lead a
// latency-based one.
const json kChannelValues = {
    {"advancedSettings",
     {{"congestionControl", false}, {"latencyThrottle", false}, {"packetLimit", 4000}}}};

bool measured(const json& status) {
    for (const json& channel : status["channels"])
        if (channel["stats"]["currentLatency"] == 0)
            return false;
    return true;
}

TEST_F(TunnelEndToEnd, MeroclientFromItsCommandFileCarriesTrafficOverBothLinks) {
    ASSERT_NO_FATAL_FAILURE(startServer({{"preferSSL", false}, {"transportMode", 2}, {"hmac", 5}}));
    TempDirectory dir;
    FILE* ca = fopen(dir.file("ca.pem").c_str(), "w");
    ASSERT_NE(ca, nullptr);
    PEM_write_X509(ca, authority.certificate());
    fclose(ca);
    const std::string scripts = dir.file("scripts");
    mkdir(scripts.c_str(), 0755);
    // The client's side of the host configuration: the tunnel's address on its device.
    ASSERT_TRUE(write_file(scripts + "/tunnel-connect.sh",
                           "#!/bin/sh\nip addr add \"$2\" dev \"$1\" && ip link set \"$1\" up\n"));
    chmod((scripts + "/tunnel-connect.sh").c_str(), 0755);
    const std::string port = std::to_string(server->port());
    Meroclient client(
        dir, json::array(
                 {{{"target", "system"}, {"action", "set-script-path"}, {"path", scripts}},
                  {{"target", "tunnel"}, {"action", "set-root-ca"}, {"file", dir.file("ca.pem")}},
                  {{"target", "tunnel"}, {"action", "create"}, {"name", "e2e"}, {"password", "pw"}},
                  {{"target", "tunnel"},
                   {"action", "add-server"},
                   {"host", udp_test::kServiceAddress},
                   {"port", port}},
                  {{"target", "tunnel"},
                   {"action", "create-interfaces"},
                   {"interfaces", {{"cl0", json::object()}, {"cl1", json::object()}}}}}));
    json status;
    ASSERT_TRUE(wait_until(
        [&] {
            status = client.status();
            return status.is_object() && status.value("channelConnected", 0) == 2 &&
                   measured(status) && ping(kServerAddress, 1) == 1;
        },
        20s))
        << status.dump() << read_file(dir.file("meroclient.log"));

    EXPECT_EQ(ping(kServerAddress, 100), 100);
    const TransferResult result = transferOverDyingLink(kTransferBytes, kTransferPort, 0.05);
    EXPECT_EQ(result.received, kTransferBytes);
    EXPECT_EQ(result.receivedHash, result.sentHash);
    EXPECT_GT(report().value("udpPackets", 0u), kTransferBytes / 1400);
    const int exit = client.stop();
    EXPECT_TRUE(WIFEXITED(exit) && WEXITSTATUS(exit) == 0) << exit;
}

}  // namespace
}  // namespace e2e
