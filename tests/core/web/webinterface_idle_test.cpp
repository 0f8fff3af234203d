/*
 * Lets real time pass to see the server close an unused plain connection while a WebSocket opened
 * before it stays usable.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "web_interface_fixture.h"

namespace {

using std::chrono::seconds;
using std::chrono::steady_clock;

// A silent plain connection goes after 15 s, a WebSocket never does.
TEST(WebInterfaceIdleTest, PlainConnectionsCloseAfterFifteenSeconds) {
    WebInterfaceFixture web;
    const uint16_t port = web.listen();
    ASSERT_NE(port, 0);
    RawHttpPeer socket(port);
    ASSERT_TRUE(socket.send(upgrade_request("/tunnel/car/config?cfg-key")));
    ASSERT_TRUE(socket.response());
    // Taken before the plain connection opens, so connecting counts towards the measured time.
    const auto start = steady_clock::now();
    RawHttpPeer plain(port);  // connects and never sends

    EXPECT_TRUE(plain.quietFor(14000));
    EXPECT_TRUE(plain.drainUntilClosed());
    const auto closedAfter = steady_clock::now() - start;
    EXPECT_GE(closedAfter, seconds(15));
    EXPECT_LE(closedAfter, seconds(25));

    // This WebSocket has been silent even longer than the plain connection was, and still gets its
    // reply.
    ASSERT_TRUE(socket.send(client_frame(kWsText, R"({"action":"get"})")));
    EXPECT_TRUE(socket.frame());
}

}  // namespace
