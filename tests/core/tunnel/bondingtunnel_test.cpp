// The tunnel's error list and what it does with packets while it has no flows.
#include "tunnel/bondingtunnel.h"

#include <gtest/gtest.h>

#include "channel/datapacketheader.h"
#include "eventloop/epollthread.h"

namespace {

struct Tunnel : ::testing::Test {
    EPollThread loop{"main", 5, false};
    BondingTunnel tunnel{&loop};
};

// The list itself is TunnelErrorList's; the tunnel records into it.
TEST_F(Tunnel, ErrorsGoToTheListAndMayAskForARestart) {
    tunnel.addError(3, "A", false);
    tunnel.addError(3, "A", false);
    EXPECT_FALSE(tunnel.errors.takeRestart());
    tunnel.addError(0, "C", true);
    EXPECT_TRUE(tunnel.errors.takeRestart());
    EXPECT_EQ(tunnel.errors.takeReport(tunnel.now + TunnelErrorList::kReportIntervalUs),
              R"([{"message":"A","repetitions":1,"type":3},)"
              R"({"message":"C","repetitions":0,"type":0}])");
}

TEST_F(Tunnel, WithoutFlowsPacketsAreTakenAndResendsUseBudget) {
    EXPECT_TRUE(tunnel.deliverToFlow(DataPacketHeader::kNoFlow, 0, nullptr, 0));
    EXPECT_TRUE(tunnel.deliverToFlow(4, 0, nullptr, 0));  // acknowledged and forgotten
    tunnel.sendBudget = 1;
    EXPECT_TRUE(tunnel.resendFragment(DataPacketHeader::kNoFlow, 0, nullptr));
    EXPECT_EQ(tunnel.sendBudget, 1);  // a ping needs no resend
    EXPECT_TRUE(tunnel.resendFragment(4, 0, nullptr));
    EXPECT_TRUE(tunnel.resendFragment(4, 1, nullptr));
    EXPECT_EQ(tunnel.sendBudget, 0);
}

}  // namespace
