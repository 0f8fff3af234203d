// tabrictl against a daemon on the framework's admin socket and against a recording listener,
// in batch mode and interactively through a pseudo terminal.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "program_run.h"
#include "pty_console.h"
#include "recording_listener.h"

namespace {

// Checks what tabrictl sends, what it prints and when it stops. Batch runs go through run_program
// and compare whole outputs and run times; interactive runs go through PtyConsole, where each step
// waits for a text before typing on. The other end is either AdminDaemon, a real daemon in a child
// process, or a RecordingListener whose script sets the replies and their timing. The peer must be
// up before the console starts, so tests create it first and mostly assert that it is ready.
// Socket paths carry the process id, which keeps parallel test runs apart.
std::string socket_path(const std::string& name) {
    return ::testing::TempDir() + "tabrictl-" + name + "-" + std::to_string(getpid()) + ".sock";
}

// The reply, then a line feed at the end; one more when the close came after a pause.
void expect_reply(const std::string& out, const std::string& reply) {
    EXPECT_TRUE(out == reply + "\n" || out == reply + "\n\n") << out;
}

ProgramRun tabrictl(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                    const std::string& input = "") {
    std::vector<std::string> argv{TABRICTL_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, env, input);
}

// The test daemon, started as a child; ended by SIGTERM.
class AdminDaemon {
  public:
    // Returns only once the daemon has written "ready" and a line feed, so a console started
    // afterwards finds the socket in place.
    explicit AdminDaemon(const std::string& path) {
        int out[2];
        if (pipe(out) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], STDOUT_FILENO);
            close(out[0]);
            close(out[1]);
            execl(ADMIN_DAEMON_PATH, ADMIN_DAEMON_PATH, path.c_str(), nullptr);
            _exit(127);
        }
        // Without this the read below would wait for ever if the daemon died early, because the
        // parent itself would hold the pipe open.
        close(out[1]);
        char line[8] = "";
        // A daemon that cannot be executed leaves an empty pipe: read gives 0 and ready_ stays
        // false.
        ready_ = read(out[0], line, 6) == 6 && std::string(line, 6) == "ready\n";
        close(out[0]);
    }
    ~AdminDaemon() {
        if (pid_ > 0) {
            // The daemon is asked to end and then reaped, so its process is gone before the test
            // leaves the scope.
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    AdminDaemon(const AdminDaemon&) = delete;
    AdminDaemon& operator=(const AdminDaemon&) = delete;

    bool ready() const { return ready_; }

  private:
    pid_t pid_ = -1;
    bool ready_ = false;
};

TEST(Tabrictl, GetStateFromAFrameworkDaemon) {
    const std::string path = socket_path("daemon");
    AdminDaemon daemon(path);
    ASSERT_TRUE(daemon.ready());

    ProgramRun r = tabrictl({"-c", "get_state", path}, {"TIMEOUT=10"});
    EXPECT_EQ(r.exit_code, 0);
    expect_reply(r.out, "state: charging\nsupply: 12.1 V\n");
    EXPECT_EQ(r.err, "Connecting to " + path + "\n");
    // TIMEOUT is 10, so a run below 5 seconds can only have ended through the daemon's close.
    EXPECT_LT(r.seconds, 5) << "the closed connection ends the console";

    r = tabrictl({"-q", "-c", "help", path}, {"TIMEOUT=10"});
    expect_reply(r.out,
                 "List of commands:\ndump: dump ARGS; Repeat the arguments\n"
                 "get_state: get_state; Show the backup state\nhelp: help; Show this help\n");
    EXPECT_EQ(r.err, "");

    // Without -c the command comes from standard input. The two spaces between a and b make an
    // empty argument, which the reply shows as [].
    r = tabrictl({"-q", path}, {"TIMEOUT=10"}, "dump a  b\n");
    expect_reply(r.out, "dump [a] [] [b]\n");

    // An unknown command is no failure of the console: the status stays 0 and the output is just
    // the final line feed.
    r = tabrictl({"-q", "-c", "nosuch", path}, {"TIMEOUT=10"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "\n");
}

// -s puts "q " before the command, and a command given with -c goes out without a line feed. Lines
// from standard input keep theirs, and one of 250 characters arrives whole although -c stops at
// 199.
TEST(Tabrictl, WhatIsSent) {
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::string input;
        std::string sent;
    } cases[] = {
        {"single command", {"-s", "-c", "dump 1 10"}, "", "q dump 1 10"},
        {"command", {"-p", "-x", "-c", "dump 1 10"}, "", "dump 1 10"},
        {"input lines", {}, "get_state\nstop now\n", "get_state\nstop now\n"},
        {"long input line", {}, std::string(250, 'a') + "\n", std::string(250, 'a') + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = socket_path("sent");
        // The listener answers the first data and closes after a short silence, so received() is
        // complete by the time tabrictl returns.
        RecordingListener listener(path, {{{0, "fine"}}});
        ASSERT_TRUE(listener.ok());
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), "-q");
        args.push_back(path);
        const ProgramRun r = tabrictl(args, {"TIMEOUT=1"}, c.input);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out, "fine\n\n");
        EXPECT_EQ(listener.received(), c.sent);
    }
}

TEST(Tabrictl, Refusals) {
    const std::string path = socket_path("refusals");
    RecordingListener listener(path, {});
    // The socket address holds 108 bytes including the final zero, so a path of 108 characters is
    // one too long.
    const std::string long_path = "/tmp/" + std::string(103, 'p');  // 108 bytes
    // The limit of 199 applies to what is sent: with -s, 198 characters and the two of "q " make
    // 200 and are refused, while 199 without -s pass.
    const struct {
        std::vector<std::string> args;
        int status;
        const char* err;
    } cases[] = {
        {{"-c", std::string(199, 'x'), path}, 0, ""},
        {{"-c", std::string(200, 'x'), path}, 1, "Command of 200 characters is longer than 199\n"},
        {{"-s", "-c", std::string(198, 'x'), path}, 1, "longer than 199"},
        {{"-c", "help", long_path}, 1, "is longer than 107 bytes"},
        {{"-c", "help", path + ".missing"}, 1, "connect: No such file or directory"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), "-q");
        const ProgramRun r = tabrictl(args, {"TIMEOUT=0"});
        EXPECT_EQ(r.exit_code, c.status) << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
    // Exactly the one accepted command arrived, so the refused ones were stopped before anything
    // was sent.
    EXPECT_EQ(listener.received(), std::string(199, 'x'));

    const ProgramRun help = tabrictl({"-h"});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_EQ(help.out,
              "Usage: tabrictl [-hs] [-c CMD] [SOCKET]\n\t-c CMD\tSend CMD to socket\n"
              "\t-h\tShow this help\n"
              "\t-s\tSingle command, socket is closed immediately after output\n\n"
              "\tSOCKET\tConnect to SOCKET (default: /var/run/admin.sock)\n");
}

// TIMEOUT bounds the wait for the first reply; after it, replies are taken for one second from
// the start.
TEST(Tabrictl, TimeoutRule) {
    // The three false values after the replies switch off echo, flood and closing. The listener
    // therefore stays connected, and each run ends by tabrictl's own clock. In the last case the
    // chunks come at about 0, 200, 400 and 1600 ms, so d falls after the one-second mark. In the
    // late case the first reply at 1200 ms is still taken, but the one at 1500 ms is not.
    const struct {
        const char* name;
        const char* timeout;
        ListenerScript script;
        const char* out;
        double at_least_s, below_s;
    } cases[] = {
        {"nothing printed with 0", "TIMEOUT=0", {{{0, "one"}}, false, false, false}, "\n", 0, 1},
        {"late first reply",
         "TIMEOUT=2",
         {{{1200, "one"}, {300, "two"}, {900, "three"}}, false, false, false},
         "one\n\n",
         1.1,
         4},
        {"silent service", "TIMEOUT=1", {{}, false, false, false}, "\n", 0.9, 3},
        {"below 0 keeps 5",
         "TIMEOUT=-4",
         {{{0, "one"}, {2000, "two"}}, false, false, false},
         "one\n\n",
         0.9,
         4},
        {"chunks until one second",
         "TIMEOUT=5",
         {{{0, "a"}, {200, "b"}, {200, "c"}, {1200, "d"}}, false, false, false},
         "a\nb\nc\n\n",
         0.9,
         3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = socket_path("timeout");
        RecordingListener listener(path, c.script);
        const ProgramRun r = tabrictl({"-q", "-c", "x", path}, {c.timeout});
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out, c.out);
        EXPECT_GE(r.seconds, c.at_least_s);
        EXPECT_LT(r.seconds, c.below_s);
    }
}

TEST(Tabrictl, FloodingServiceDoesNotHoldTheConsole) {
    const std::string path = socket_path("flood");
    RecordingListener listener(path, {{}, false, true, false});
    const ProgramRun r = tabrictl({"-q", "-c", "dump", path}, {"TIMEOUT=1"});
    EXPECT_EQ(r.exit_code, 0);
    // More than one block of 4096 shows that output was still being taken after the first.
    EXPECT_GT(r.out.size(), 4096u);
    EXPECT_LT(r.seconds, 5);
}

TEST(Tabrictl, ServiceThatNeverReadsDoesNotHoldTheConsole) {
    const std::string path = socket_path("never-read");
    ListenerScript script;
    script.never_read = true;
    RecordingListener listener(path, script);
    // The lines come to about 429 kB, which has to be more than the socket buffers hold, or the
    // send would never stall.
    std::string input;
    for (int i = 0; i < 40000; ++i)
        input += "dump " + std::to_string(i) + "\n";
    const ProgramRun r = tabrictl({"-q", path}, {"TIMEOUT=1"}, input);
    EXPECT_EQ(r.exit_code, 0);
    // The console gives up on the stalled send with a message, yet still exits with 0.
    EXPECT_EQ(r.err, "send: the service takes no more input\n");
    EXPECT_LT(r.seconds, 6);
}

TEST(Tabrictl, InteractiveLinesCompletionAndExit) {
    const std::string path = socket_path("pty");
    RecordingListener listener(path, {{}, true, false, false});
    PtyConsole console({TABRICTL_PATH, "-q", path});
    ASSERT_TRUE(console.wait_for(">> "));
    // "exits" begins like the command that leaves the console but has to be sent as ordinary text.
    console.type("exits\r");
    ASSERT_TRUE(listener.wait_for("exits"));
    // The terminal shows the typed word too, so the test waits for the "got " that only the
    // listener adds.
    EXPECT_TRUE(console.wait_for("got exits"));
    console.type("\r");  // empty lines are not sent
    // Tab completes d to "dump " with a space at the end.
    console.type("d\t\r");
    ASSERT_TRUE(listener.wait_for("dump"));
    EXPECT_TRUE(console.wait_for("got dump"));
    console.type("ex\r");
    EXPECT_EQ(console.wait_exit(), 0);
    // Interactive lines travel without a line feed. Neither the empty line nor "ex" is in the
    // record, and completion asked the service nothing.
    EXPECT_EQ(listener.received(), "exitsdump ");
}

TEST(Tabrictl, InteractiveKeyboardWorksDuringAFlood) {
    const std::string path = socket_path("pty-flood");
    RecordingListener listener(path, {{}, false, true, false});
    PtyConsole console({TABRICTL_PATH, "-q", path});
    ASSERT_TRUE(console.wait_for(">> "));
    console.type("dump\r");
    // Typing goes on only once a full block is on the screen, so "ex" is entered while the flood
    // is running.
    ASSERT_TRUE(console.wait_for(std::string(4096, 'F')));
    console.type("ex\r");
    EXPECT_EQ(console.wait_exit(), 0);
}

TEST(Tabrictl, InteractiveEndsWhenTheDaemonCloses) {
    const std::string path = socket_path("pty-daemon");
    AdminDaemon daemon(path);
    ASSERT_TRUE(daemon.ready());
    PtyConsole console({TABRICTL_PATH, "-q", path});
    ASSERT_TRUE(console.wait_for(">> "));
    console.type("get_state\r");
    // The terminal turns each line feed into a carriage return and a line feed, unlike the piped
    // output in the batch tests.
    EXPECT_TRUE(console.wait_for("state: charging\r\nsupply: 12.1 V"));
    EXPECT_EQ(console.wait_exit(), 0);
    EXPECT_NE(console.screen().find("Connection closed by the service"), std::string::npos);
}

}  // namespace
