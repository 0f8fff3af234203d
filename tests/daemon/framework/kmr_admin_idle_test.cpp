// An admin client that sends nothing is closed after ten seconds.
#include <gtest/gtest.h>

#include "admin_server.h"

namespace {

// Holds a silent connection to a forked admin server open and times the server's close. The
// client's own limit of 20 seconds lies beyond the upper bound of 13, so its giving up cannot pass
// for a close.
TEST(AdminIdle, SilentClientSeesEndOfFileAfterTenSeconds) {
    const std::string path = temp_socket_path("admin-idle");
    auto server = start_admin_server(path);
    ASSERT_TRUE(server->wait_for("ready")) << server->output();
    const AdminReply reply = admin_request(path, "", true, 20000);
    EXPECT_TRUE(reply.closed);
    EXPECT_EQ(reply.text, "");
    EXPECT_GE(reply.seconds, 9.5);
    EXPECT_LE(reply.seconds, 13.0);
    EXPECT_TRUE(server->wait_for("Timeout, closing socket")) << server->output();
    unlink(path.c_str());
}

}  // namespace
