// The real meroclient, configured by its command file alone, bonds both links to the test bonding
// server, carries ping and a TCP stream through loss and a link that dies, and keeps serving
// through a flood of values requests.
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

constexpr const char* kWatchdogKill = "Watchdog detected an unrecoverable error";

class Meroclient {
  public:
    enum Watchdog { kNoWatchdog, kWithWatchdog };

    Meroclient(const TempDirectory& dir, const json& commands, Watchdog watchdog)
        : log_(dir.file("meroclient.log")) {
        const std::string file = dir.file("meroclient.json");
        write_file(file, commands.dump(1));
        pid_ = fork();
        if (pid_ == 0) {
            const int out = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            dup2(out, 1);
            dup2(out, 2);
            execl(MEROCLIENT_PATH, "meroclient", "--nopid",
                  watchdog == kWithWatchdog ? "--watchdog" : "--nowatchdog", file.c_str(),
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
    std::string log() const { return read_file(log_); }

  private:
    std::string log_;
    pid_t pid_ = -1;
    bool stopped_ = false;
};

bool measured(const json& status) {
    for (const json& channel : status["channels"])
        if (channel["stats"]["currentLatency"] == 0)
            return false;
    return true;
}

// The real program against the test server: its command file names the test CA as its root and
// bonds both links.
class MeroclientEndToEnd : public TunnelEndToEnd {
  protected:
    void startClient(const json& start, Meroclient::Watchdog watchdog) {
        ASSERT_NO_FATAL_FAILURE(startServer(start));
        FILE* ca = fopen(dir.file("ca.pem").c_str(), "w");
        ASSERT_NE(ca, nullptr);
        PEM_write_X509(ca, authority.certificate());
        fclose(ca);
        const std::string scripts = dir.file("scripts");
        mkdir(scripts.c_str(), 0755);
        // The client's side of the host configuration: the tunnel's address on its device.
        ASSERT_TRUE(
            write_file(scripts + "/tunnel-connect.sh",
                       "#!/bin/sh\nip addr add \"$2\" dev \"$1\" && ip link set \"$1\" up\n"));
        chmod((scripts + "/tunnel-connect.sh").c_str(), 0755);
        const std::string port = std::to_string(server->port());
        client = std::make_unique<Meroclient>(
            dir,
            json::array(
                {{{"target", "system"}, {"action", "set-script-path"}, {"path", scripts}},
                 {{"target", "tunnel"}, {"action", "set-root-ca"}, {"file", dir.file("ca.pem")}},
                 {{"target", "tunnel"}, {"action", "create"}, {"name", "e2e"}, {"password", "pw"}},
                 {{"target", "tunnel"},
                  {"action", "add-server"},
                  {"host", udp_test::kServiceAddress},
                  {"port", port}},
                 {{"target", "tunnel"},
                  {"action", "create-interfaces"},
                  {"interfaces", {{"cl0", json::object()}, {"cl1", json::object()}}}}}),
            watchdog);
        json status;
        ASSERT_TRUE(wait_until(
            [&] {
                status = client->status();
                return status.is_object() && status.value("channelConnected", 0) == 2 &&
                       measured(status) && ping(kServerAddress, 1) == 1;
            },
            20s))
            << status.dump() << client->log();
    }

    // Stops the client: it ends with 0, and its log holds none of the faults.
    void stopClient() {
        const int exit = client->stop();
        EXPECT_TRUE(WIFEXITED(exit) && WEXITSTATUS(exit) == 0) << exit;
        const std::string log = client->log();
        EXPECT_EQ(log.find(kFreedDuringCallback), std::string::npos) << log;
        EXPECT_EQ(log.find(kWatchdogKill), std::string::npos) << log;
    }

    TempDirectory dir;
    std::unique_ptr<Meroclient> client;
};

TEST_F(MeroclientEndToEnd, FromItsCommandFileCarriesTrafficOverBothLinks) {
    ASSERT_NO_FATAL_FAILURE(startClient({{"preferSSL", false}, {"transportMode", 2}, {"hmac", 5}},
                                        Meroclient::kNoWatchdog));
    EXPECT_EQ(ping(kServerAddress, 100), 100);
    const TransferResult result = transferOverDyingLink(kTransferBytes, kTransferPort, 0.05);
    EXPECT_EQ(result.received, kTransferBytes);
    EXPECT_EQ(result.receivedHash, result.sentHash);
    EXPECT_GT(report().value("udpPackets", 0u), kTransferBytes / 1400);
    stopClient();
}

// One 1 MiB write of 131,072 values requests on one control connection. Many name the tunnel
// (every index from 0x8000 on does), whose answer is the largest; 0 and 1 are the channels, the
// rest are answered as errors.
constexpr size_t kBurstRequests = 131072;
constexpr int kTunnelIndexes = 256;
constexpr int kOtherIndexes = 768;
// Answering the whole burst takes seconds under the sanitizers, so a loop held by it would answer
// a probe that late; one pass takes tens of milliseconds, and a machine busy with other tests
// stretches that several times over.
constexpr auto kControlAnswerLimit = 500ms;
constexpr auto kBurstAnsweredWithin = 60s;
constexpr size_t kProbesDuringBurst = 3;

// The client answers every index asked for while its control link answers within 500 ms, the
// tunnel carries ping and the watchdog stays quiet.
TEST_F(MeroclientEndToEnd, KeepsServingThroughABurstOfValuesRequests) {
    ASSERT_NO_FATAL_FAILURE(
        startClient({{"preferSSL", false}, {"transportMode", 0}}, Meroclient::kWithWatchdog));
    server->command({{"cmd", "quiet"}, {"on", true}, {"responses", true}});
    std::vector<uint16_t> asked;
    for (int i = 0; i < kTunnelIndexes; ++i)
        asked.push_back(uint16_t(0x8000 + i));
    for (int i = 0; i < kOtherIndexes; ++i)
        asked.push_back(uint16_t(i));
    server->command(
        {{"cmd", "values-burst"}, {"channel", 0}, {"count", kBurstRequests}, {"indexes", asked}});

    auto unanswered = [&] {
        const json responses = report().value("responses", json::object());
        size_t missing = 0;
        for (const uint16_t index : asked)
            missing += responses.value(std::to_string(index), 0) == 0;
        return missing;
    };
    std::chrono::steady_clock::duration slowest{};
    size_t probes = 0, missing = asked.size();
    const auto deadline = std::chrono::steady_clock::now() + kBurstAnsweredWithin;
    while (missing > 0 && std::chrono::steady_clock::now() < deadline) {
        const auto sent = std::chrono::steady_clock::now();
        const json status = client->status();
        slowest = std::max(slowest, std::chrono::steady_clock::now() - sent);
        ++probes;
        ASSERT_TRUE(status.is_object()) << client->log();
        missing = unanswered();
    }
    EXPECT_EQ(missing, 0u) << "indexes asked for and never answered";
    EXPECT_LE(slowest, kControlAnswerLimit)
        << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count() << " ms, "
        << probes << " probes";
    EXPECT_GE(probes, kProbesDuringBurst) << "the probes were answered only once the burst was";
    EXPECT_EQ(ping(kServerAddress, 10), 10);
    EXPECT_EQ(client->status().value("channelConnected", 0), 2);
    stopClient();
}

}  // namespace
}  // namespace e2e
