// tvkutil against a running meroclient whose two channels, each on its own veth link, are
// connected to the test bonding server in a namespace of their own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "server_network.h"
#include "subprocess.h"
#include "tunnel_client.h"
#include "wait_until.h"

namespace {

using nlohmann::json;
using testing::HasSubstr;
using testing::StartsWith;

// The status table with the figures that move (counters, latencies, uptime) as N.
std::string channel_block(int index, const std::string& interface) {
    // Expected block after masked() has run, so N stands for a whole run of digits, even the one
    // in "(Nsec)". The channel number in the heading is not masked and must match exactly.
    return "Channel #" + std::to_string(index) + " (" + interface +
           ")\n"
           "----------------\n"
           "Enabled         Yes\n"
           "Status          \"connected\"\n"
           "Uptime          N sec\n"
           "Latency         Nms (current) / Nms (idle)\n"
           "In Transit      N\n"
           "Last Error      \"No Error\"\n"
           "Current (Nsec)  RX N sent, N lost; TX N sent, N lost, N acked\n"
           "Total           RX N sent, N lost; TX N sent, N lost, N acked\n"
           "\n";
}

// The endpoint, the network and the count of online channels stay unmasked here, so the comparison
// checks their real values.
const std::string kConnectedTable = std::string(
                                        "Tunnel Info\n"
                                        "----------------\n"
                                        "Status          connected\n"
                                        "Endpoint        10.71.100.1:443 (#0)\n"
                                        "Network         10.77.0.2/24 gw 10.77.0.1\n"
                                        "Total Bytes     N in, N out\n"
                                        "Channel Online  2\n"
                                        "\n") +
                                    channel_block(0, "cl0") + channel_block(1, "cl1");

// Digits become N on the lines whose figures change from one run to the next.
std::string masked(const std::string& table) {
    // Anchored to the line start, so a word further along a line does not trigger masking. The
    // blank after "Total" lets it match the channels' padded "Total" line.
    static const std::regex moving(R"(^(Total Bytes|Uptime|Latency|In Transit|Current|Total ))");
    static const std::regex digits("[0-9]+");
    std::string out;
    size_t start = 0;
    while (start < table.size()) {
        const size_t end = table.find('\n', start);
        // Keeps the line feed as part of the line, so the pieces join up to the same layout. A
        // last line without one runs to the end of the text.
        const size_t stop = end == std::string::npos ? table.size() : end + 1;
        const std::string line = table.substr(start, stop - start);
        // A run of digits of any length shrinks to one N: "Uptime          12 sec" becomes "Uptime
        // N sec". Lines that don't match pass through unchanged, so the digits in "Channel #1
        // (cl1)" survive.
        out += std::regex_search(line, moving) ? std::regex_replace(line, digits, "N") : line;
        start = stop;
    }
    return out;
}

// Member order matters: client_ is built from authority_'s trust request, and network_ from
// client_'s namespace and authority_. Destruction runs the other way round, so network_ goes
// before the client it was built on.
class TvkutilClientTest : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(client_.ready()) << client_.process().errors();
        ASSERT_TRUE(network_.ready());
        network_.server().setScript({{"password", "pw"}});
        // Waits up to 30 seconds for both channels, so that no test starts on a half-connected
        // tunnel. The status and the client's errors are printed if the count falls short.
        const json status = client_.waitForConnected(2, std::chrono::seconds(30));
        ASSERT_EQ(status["channelConnected"], 2) << status.dump() << client_.process().errors();
    }
    ToolRun tool(const std::vector<std::string>& arguments) {
        // Enters the client's private namespace through its pid, so the utility runs in the same
        // network as the client it talks to.
        return run_tvkutil(client_.dir().file("tool.out"), arguments, client_.ns().pid());
    }

    ServerAuthority authority_;
    TunnelClient client_{
        json::array({authority_.trustRequest(), ServerNetwork::create_tunnel_request(),
                     {{"target", "tunnel"},
                      {"action", "create-interfaces"},
                      {"interfaces", {{"cl0", json::object()}, {"cl1", json::object()}}}}})};
    ServerNetwork network_{client_.ns(), authority_};
};

TEST_F(TvkutilClientTest, StatusTableOfTwoConnectedChannels) {
    const ToolRun result = tool({"status"});
    EXPECT_EQ(result.exitCode, 0);
    // Compares the masked table but prints the raw output on failure, so the real figures can be
    // seen.
    EXPECT_EQ(masked(result.output), kConnectedTable) << result.output;
}

// The steps share one running client and build on each other: settings are changed and read back,
// then the tunnel is reset, and shutdown comes last because it ends the process.
TEST_F(TvkutilClientTest, SettingsCommandsOfTheTunnelAndItsChannels) {
    const std::string ok = "ok\n\n";
    ToolRun result = tool({"get"});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_THAT(result.output, StartsWith("Tunnel Parameters:\n"));
    // parameter() pads the columns and ends with a line feed, so this also proves that nothing
    // follows the type when --desc is absent.
    EXPECT_THAT(result.output, HasSubstr(parameter("name", "\"t1\"", "string")));
    EXPECT_THAT(result.output,
                HasSubstr(parameter("remoteSettings.server", "65535", "uint32 (read-only)")));
    result = tool({"--desc", "get"});
    EXPECT_THAT(result.output,
                HasSubstr(parameter("encryption", "false", "bool    Enables UDP encryption")));
    result = tool({"--json", "get"});
    EXPECT_THAT(result.output, StartsWith("{\n  \"action\": \"get\",\n"));

    result = tool({"set", "maxConcurrentChannels", "2"});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.output, ok);
    // Reads the value back with a second run, since "ok" alone does not show that the setting was
    // changed.
    EXPECT_THAT(tool({"get"}).output, HasSubstr(parameter("maxConcurrentChannels", "2", "uint32")));

    result = tool({"get-interface", "1"});
    EXPECT_THAT(result.output, StartsWith("Channel #1 Parameters:\n"));
    EXPECT_THAT(result.output, HasSubstr(parameter("interface", "\"cl1\"", "string")));
    EXPECT_EQ(tool({"set-interface", "1", "maxBandwidth", "300"}).output, ok);
    EXPECT_THAT(tool({"get-interface", "1"}).output,
                HasSubstr(parameter("maxBandwidth", "300", "uint32")));
    // Just channels 0 and 1 exist. The index is well formed, so the command gets as far as the
    // client and ends with 3, unlike the 1 of a usage error.
    result = tool({"get-interface", "9"});
    EXPECT_EQ(result.output, "Channel does not exist\n");
    EXPECT_EQ(result.exitCode, 3) << "an error reply";

    EXPECT_EQ(tool({"reset"}).output, ok);
    // Looks for the restart in the client's log before shutdown is sent, as the reply alone does
    // not prove that the tunnel restarted.
    EXPECT_TRUE(client_.process().waitForLog("Restarting tunnel t1"));
    EXPECT_EQ(tool({"shutdown"}).output, ok);
    // Expects the client itself to end normally with 0 after the shutdown command.
    EXPECT_EQ(client_.process().exitCode(), 0);
}

}  // namespace
