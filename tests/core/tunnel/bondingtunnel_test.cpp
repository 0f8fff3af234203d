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

TEST_F(Tunnel, ErrorListCountsRepeatsOfItsLastEntryOnly) {
    for (int i = 0; i < 3; ++i)
        tunnel.addError(3, "A", false);
    tunnel.addError(3, "B", false);
    tunnel.addError(3, "A", false);
    tunnel.addError(1, "A", false);
    ASSERT_EQ(tunnel.errorList.size(), 4u);
    EXPECT_EQ(tunnel.errorList[0].repetitions, 2);
    EXPECT_EQ(tunnel.errorList[1].message, "B");
    EXPECT_EQ(tunnel.errorList[2].repetitions, 0);
    EXPECT_EQ(tunnel.errorList[3].type, 1);
    EXPECT_FALSE(tunnel.restartFlag);
    tunnel.addError(0, "C", true);
    EXPECT_TRUE(tunnel.restartFlag);
}

TEST_F(Tunnel, FullErrorListStillCountsItsLastEntry) {
    for (size_t i = 0; i < BondingTunnel::kMaxErrors; ++i)
        tunnel.addError(2, "error " + std::to_string(i), false);
    tunnel.addError(2, "one more", false);
    ASSERT_EQ(tunnel.errorList.size(), BondingTunnel::kMaxErrors);
    EXPECT_EQ(tunnel.errorList.back().message, "error 63");
    tunnel.addError(2, "error 63", false);
    EXPECT_EQ(tunnel.errorList.back().repetitions, 1);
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
