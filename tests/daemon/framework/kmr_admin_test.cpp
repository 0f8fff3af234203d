// The admin socket of a forked test daemon, driven by a real UNIX client.
#include "framework/kmr_admin.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <fstream>
#include <vector>

#include "admin_server.h"

namespace {

// Drives admin sockets served by forked daemons with real connections, and calls setup directly
// where the socket file itself is the subject. The fixture starts one server per test and waits
// for its "ready" line, which a timer prints after setup has succeeded, so a client cannot connect
// too early. Replies come back over the socket, while the daemon's log is searched through its
// captured output.
class AdminSocket : public ::testing::Test {
  protected:
    void SetUp() override {
        path_ = temp_socket_path("admin");
        server_ = start_admin_server(path_);
        ASSERT_TRUE(server_->wait_for("ready")) << server_->output();
    }
    void TearDown() override { unlink(path_.c_str()); }

    std::string path_;
    std::unique_ptr<ForkedDaemon> server_;
};

// The list is sorted by name, although get_state is registered first. The server helper registers
// no help command, so that entry comes from kmr_admin itself.
TEST_F(AdminSocket, HelpListsTheCommandsByName) {
    const AdminReply reply = admin_request(path_, "help\n");
    ASSERT_TRUE(reply.closed);
    EXPECT_EQ(reply.text,
              "List of commands:\n"
              "disable: disable; disable the unit\n"
              "enable: enable; enable the unit\n"
              "get_state: get_state; get_state the unit\n"
              "help: help; Show this help\n"
              "set: KEY VALUE; Change a setting\n");
}

// Outer blanks and the line end are dropped, but two blanks inside a request enclose an empty
// argument: "set a  b" yields a, an empty word and b. Requests without a newline still end,
// because the client shuts its sending side.
TEST_F(AdminSocket, RequestLines) {
    const struct {
        const char* request;
        const char* reply;
    } cases[] = {
        {"get_state   \r\n", "get_state args=0\n"},
        {"  get_state", "get_state args=0\n"},
        {"set a  b", "set[a][][b]\n"},
        {"set\ta b \t\n", ""},  // only blanks separate words: "set\ta" is no command
        {"nosuch", ""},
        {"   \r\n", ""},
        {"", ""},  // connects and closes without a word
    };
    for (const auto& c : cases) {
        const AdminReply reply = admin_request(path_, c.request);
        ASSERT_TRUE(reply.connected) << c.request;
        EXPECT_TRUE(reply.closed) << c.request;
        EXPECT_EQ(reply.text, c.reply) << "'" << c.request << "'";
    }
    // The log is searched after the daemon has exited, so no line can still be on its way.
    server_->signal(SIGHUP);
    EXPECT_EQ(server_->wait(), 0);
    EXPECT_NE(server_->output().find("Unknown cmd 'nosuch' on socket"), std::string::npos)
        << server_->output();
    // Both get_state requests carry surrounding blanks; quotes that touch the name show that the
    // logged text is already trimmed.
    EXPECT_NE(server_->output().find("Received cmd on socket: 'get_state'"), std::string::npos);
}

TEST_F(AdminSocket, SocketFileIsRootsWithMode0660) {
    struct stat st;
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // The mask takes in the set-id and sticky bits too, so these must be clear as well.
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);
}

TEST(AdminSetup, PathsStaleFilesAndSecondSetup) {
    const std::string first = temp_socket_path("admin-first");
    const std::string second = temp_socket_path("admin-second");
    // A plain file already occupies the path, and bind refuses an existing name, so setup has to
    // remove it first.
    std::ofstream(first) << "left over from an earlier run";
    ForkedDaemon daemon([first, second] {
        kmr_admin admin;
        struct stat st;
        // Leaves its result in st, which S_ISSOCK reads below; the && there makes sure that stat
        // has succeeded first.
        auto exists = [&st](const std::string& path) { return stat(path.c_str(), &st) == 0; };
        const int first_result = admin.setup(first);
        say("first " + std::to_string(first_result) + " socket " +
            std::to_string(exists(first) && S_ISSOCK(st.st_mode)));
        // A UNIX socket address has 108 bytes for the path, one of them for the closing zero. The
        // 200 characters must be refused before the working socket is given up.
        const int long_result = admin.setup(std::string(200, 'x'));
        say("long " + std::to_string(long_result) + " kept " + std::to_string(exists(first)));
        const int second_result = admin.setup(second);
        say("second " + std::to_string(second_result) + " first gone " +
            std::to_string(!exists(first)));
        admin.close();
        say("closed " + std::to_string(!exists(second)));
        return 0;
    });
    ASSERT_EQ(daemon.wait(), 0) << daemon.output();
    for (const char* line :
         {"first 0 socket 1\n", "long -1 kept 1\n", "second 0 first gone 1\n", "closed 1\n"})
        EXPECT_NE(daemon.output().find(line), std::string::npos) << line << daemon.output();
    EXPECT_NE(daemon.output().find("is longer than 107 bytes"), std::string::npos);
    unlink(first.c_str());
    unlink(second.c_str());
}

// Out of descriptors, a pending connection keeps the listening socket readable: the server
// pauses accepting instead of spinning, and serves the client once descriptors are free again.
std::vector<int> hoarded;

// Runs as the prepare step, after setup, so the listening socket is open before the descriptors
// run out. The limit and the hoard belong to the daemon process and leave the test's own
// descriptors alone.
void exhaust_descriptors() {
    const rlimit low{32, 32};
    setrlimit(RLIMIT_NOFILE, &low);
    for (int fd; (fd = dup(STDOUT_FILENO)) >= 0;)
        hoarded.push_back(fd);
    kmr()->timer.create_timer(
        2, 0,
        [](void*) {
            for (int fd : hoarded)
                close(fd);
        },
        nullptr);
}

TEST(AdminAccept, OutOfDescriptorsDoesNotSpin) {
    const std::string path = temp_socket_path("admin-emfile");
    auto server = start_admin_server(path, exhaust_descriptors);
    ASSERT_TRUE(server->wait_for("ready")) << server->output();
    // The kernel completes the connection from the listen queue, so the client connects at once
    // and then waits until the hoard is closed.
    const AdminReply reply = admin_request(path, "get_state\n");
    EXPECT_EQ(reply.text, "get_state args=0\n");
    server->signal(SIGHUP);
    EXPECT_EQ(server->wait(), 0);
    size_t failures = 0;
    for (size_t at = 0; (at = server->output().find("Failed to accept", at)) != std::string::npos;
         ++at)
        ++failures;
    // The lower bound proves that accept did run out of descriptors. The upper one leaves room for
    // a few spaced retries in the two seconds, but not for one per pass of the loop.
    EXPECT_GE(failures, 1u) << server->output();
    EXPECT_LE(failures, 4u) << "accept retried without pause";
    unlink(path.c_str());
}

}  // namespace
