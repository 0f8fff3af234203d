// tvkutil against a peer that takes the request and never answers.
#include <gtest/gtest.h>

#include "control_peer.h"

namespace {

class TvkutilSlowTest : public ControlPeerTest {};

TEST_F(TvkutilSlowTest, APeerThatNeverAnswersEndsTheRunAfterTenSeconds) {
    startPeer("silent");
    const ToolRun result = run({"status"});
    EXPECT_EQ(result.exitCode, 3);
    EXPECT_EQ(result.output, "No reply within 10 seconds\n\n");
    EXPECT_EQ(takeRequests(), std::vector<std::string>{R"({"action":"status","target":"tunnel"})"});
}

}  // namespace
