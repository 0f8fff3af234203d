// gpsrelay in a network namespace of the test's own: on the default gateway port, and with a
// gateway that never reads while the namespace's socket buffers are small, so that the relay's
// socket fills soon.
#include <gtest/gtest.h>
#include <sched.h>

#include <cstdlib>

#include "gprsgateway.h"
#include "tool_run.h"

namespace {

constexpr const char* kWorkedExample =
    "$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W\n";

void enter_own_network_namespace() {
    ASSERT_EQ(unshare(CLONE_NEWNET), 0) << "needs root";
    ASSERT_EQ(system("ip link set lo up"), 0);
}

TEST(GpsRelayNetnsTest, PortOutOfRangeKeepsTheDefault) {
    enter_own_network_namespace();
    GprsGateway gateway(
        {.reply = accepting_login_reply("20261221", "170509", "10.1.2.3"), .port = 63486});
    const ToolResult result =
        run_tool({GPSRELAY_PATH, "-d", "127.0.0.1", "-p", "70000", "-t", "1", "-s", "2", "-u", "3"},
                 {.input = kWorkedExample});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(gateway.login(), "LOGIN: Q-BAY/1:2@3");
}

TEST(GpsRelayNetnsTest, GatewayThatNeverReadsLosesPositionsNotTheRelay) {
    enter_own_network_namespace();
    write_file("/proc/sys/net/ipv4/tcp_wmem", "4096 4096 4096");
    write_file("/proc/sys/net/ipv4/tcp_rmem", "4096 4096 4096");

    GprsGateway gateway({.reply = accepting_login_reply("20261221", "170509", "10.1.2.3"),
                         .readAfterLogin = false});
    std::string lines;
    for (int i = 0; i < 2000; ++i)
        lines += kWorkedExample;
    const ToolResult result = run_tool(
        {GPSRELAY_PATH, "-d", "127.0.0.1", "-p", std::to_string(gateway.port())}, {.input = lines});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_NE(result.out.find("Gateway not reading: position dropped\n"), std::string::npos);
}

}  // namespace
