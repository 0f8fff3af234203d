// The meroclient program as a subprocess: command line, command file, pid file and signals.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <string>

#include "meroclient_process.h"
#include "tunnel_client.h"

namespace {

using testing::HasSubstr;
using testing::MatchesRegex;
using testing::Not;
using testing::StartsWith;

// Starts the built client as a real process and judges it from outside: by exit code, captured
// stdout and stderr, log file, pid file and control link. A test that needs a private namespace
// brings it up first, then writes the command file and then starts the client, because start-up
// reads that file. Before a signal is sent, the test waits for a sign that start-up has got far
// enough, such as a file or a log line. Final output checks come after the process has ended, when
// its text is complete.
constexpr const char* kShutdownFile = R"([{"target":"system","action":"shutdown"}])";
// /var/run links to /run; the namespace's files are read through its root, where an absolute
// link would lead back out.
constexpr const char* kPidFile = "/run/meroclient.pid";

// True when every part occurs in the text, each after the one before.
bool in_order(const std::string& text, const std::vector<std::string>& parts) {
    size_t at = 0;
    for (const std::string& part : parts) {
        // The earliest match is taken, which leaves the most text for the parts that follow.
        at = text.find(part, at);
        if (at == std::string::npos)
            return false;
        // Continuing behind the match keeps parts from overlapping and makes a part listed twice
        // occur twice: in "abab", "ab" and "ab" are found at 0 and 2, but "aba" and "ba" fail
        // because the second search starts at 3.
        at += part.size();
    }
    return true;
}

TEST(MeroclientTest, InformationOptionsEndWithZero) {
    TempDirectory dir;
    // The patterns have to cover the whole output, so an extra line fails the version rows. The
    // row with --daemon shows that an information option still prints to the captured stdout
    // instead of detaching first.
    const struct {
        std::vector<std::string> arguments;
        int exitCode;
        std::string outputPattern;
    } cases[] = {
        {{"--version"}, 0, "[0-9]{8}-[0-9]{4}-[0-9a-f]+-[^ ]+\n"},
        {{"--daemon", "--sslversion"}, 0, "OpenSSL 3[^\n]*\n"},
        {{"--help"}, 0, "Parameters:\n.*\n\n"},
        {{"--unknown"}, 1, "Parameters:\n.*\n\n"},
        {{"one.json", "two.json"}, 1, "Parameters:\n.*\n\n"},
    };
    for (const auto& c : cases) {
        MeroclientProcess client(dir, c.arguments);
        // exitCode() waits for the end of the process, so it has to come before output() reads the
        // file.
        EXPECT_EQ(client.exitCode(), c.exitCode) << c.arguments[0];
        EXPECT_THAT(client.output(), MatchesRegex(c.outputPattern)) << c.arguments[0];
    }
}

TEST(MeroclientTest, ListsTheTenFlags) {
    TempDirectory dir;
    // The toggle stands before --listflags and has to show in the list: useMMSG is the one flag
    // reported as enabled.
    MeroclientProcess client(dir, {"--flags", "useMMSG", "--listflags"});
    EXPECT_EQ(client.exitCode(), 0);
    // The comparison is exact, including the order and the padding of names to 16 columns, so a
    // new or renamed flag needs a change here.
    EXPECT_EQ(client.output(),
              "Available flags:\n"
              "useBlake        disabled\n"
              "useBlake3       disabled\n"
              "usePoly1305     disabled\n"
              "disableHash     disabled\n"
              "simpleHash      disabled\n"
              "channelRoutes   disabled\n"
              "useMMSG         enabled\n"
              "bondingProxy    disabled\n"
              "tapInterface    disabled\n"
              "encryption      disabled\n");
}

TEST(MeroclientTest, FlagsAreToggledBeforeThePath) {
    TempDirectory dir;
    PrivateNamespace ns(dir);
    ASSERT_TRUE(ns.ready());
    // The command file itself asks for the shutdown, so the client ends without a signal.
    ASSERT_TRUE(write_file(dir.file("other.json"), kShutdownFile));
    // The word after --flags is taken as a flag name, and the last word is still recognised as the
    // command file path.
    MeroclientProcess client(dir, {"--nopid", "--nowatchdog", "--flags", "useBlake", "other.json"},
                             &ns);
    EXPECT_EQ(client.exitCode(), 0);
    EXPECT_TRUE(client.logged("Global flag changed: useBlake=enabled"));
    EXPECT_TRUE(client.logged("Reading config other.json"));
    EXPECT_TRUE(client.logged("Shutting down"));
}

TEST(MeroclientTest, CommandFileSetsTheLogFileAndSigtermEndsTheLoop) {
    TempDirectory dir;
    PrivateNamespace ns(dir);
    ASSERT_TRUE(ns.ready());
    const std::string log = dir.file("client.log");
    ASSERT_TRUE(write_file(dir.file("meroclient.json"),
                           R"([{"target":"system","action":"set-log","file":")" + log + R"("}])"));
    MeroclientProcess client(dir, {"--nopid", "meroclient.json"}, &ns);
    // The log file shows that set-log has been carried out. A signal sent earlier could be
    // reported on stderr, where the checks of the log file would miss it.
    ASSERT_TRUE(wait_until([&] { return file_exists(log); }));
    client.signal(SIGTERM);
    EXPECT_EQ(client.exitCode(), 0);
    EXPECT_THAT(read_file(log), HasSubstr("SIGTERM received..."));
    EXPECT_THAT(read_file(log), HasSubstr("Shutting down"));
    // logged() looks at stderr, so the build line is expected there and not in the log file that
    // the command file selects later.
    EXPECT_TRUE(client.logged("Tarvik Mero Client Build "));
}

TEST(MeroclientTest, ControlLinkOnPort5113) {
    TempDirectory dir;
    PrivateNamespace ns(dir);
    ASSERT_TRUE(ns.ready());
    ASSERT_TRUE(write_file(dir.file("meroclient.json"), "[]"));
    MeroclientProcess client(dir, {"--nopid", "--nowatchdog", "meroclient.json"}, &ns);
    // connectInside retries until the port is listening, so no wait for a log line is needed after
    // starting the client.
    ControlConnection link(ns.connectInside(5113));
    ASSERT_TRUE(link.connected());
    // A request is one line of JSON ended by a line feed, and its answer is read before the next
    // request goes out.
    link.send(R"({"target":"system","action":"set-script-path","path":"/s"})"
              "\n");
    EXPECT_EQ(link.readLine(), R"({"result":"ok"})");
    link.send(R"({"target":"system","action":"shutdown"})"
              "\n");
    // The answer to the shutdown request still has to arrive before the client closes the link.
    EXPECT_EQ(link.readLine(), R"({"result":"ok"})");
    EXPECT_EQ(client.exitCode(), 0);
    EXPECT_TRUE(client.logged("Now listening to 127.0.0.1:5113 (tcp)"));
    EXPECT_TRUE(client.logged("Shutting down"));
}

// The tunnel environment opens its tun device at start-up. At shutdown the lookup thread goes
// before the tunnel it serves, the tunnel before its environment and the TLS context it uses, all
// after the loop has ended.
TEST(MeroclientTest, StartUpOpensTheTunDeviceAndShutdownReleasesInOrder) {
    TempDirectory dir;
    PrivateNamespace ns(dir);
    ASSERT_TRUE(ns.ready());
    const std::string log = dir.file("client.log");
    ASSERT_TRUE(write_file(dir.file("meroclient.json"), R"([{"target":"system","action":"set-log",)"
                                                        R"("verbosity":9,"file":")" +
                                                            log + R"("}])"));
    MeroclientProcess client(dir, {"--nopid", "meroclient.json"}, &ns);
    ASSERT_TRUE(wait_until([&] { return file_exists(log); }));
    // Entering the network namespace alone is enough to see its devices; ip ends with 0 when tun0
    // exists. There is no retry, so the device has to be open by the time the command file has
    // created the log.
    const std::string showTun =
        "nsenter -t " + std::to_string(ns.pid()) + " -n ip link show tun0 > /dev/null";
    EXPECT_EQ(std::system(showTun.c_str()), 0);
    client.signal(SIGTERM);
    EXPECT_EQ(client.exitCode(), 0);
    const std::string text = read_file(log);
    // The log is read after the exit, since the release messages come after the loop has ended.
    EXPECT_TRUE(
        in_order(text, {"Shutting down", "Released the lookup thread", "Released the client tunnel",
                        "Released the tunnel environment", "Released the TLS context"}))
        << text;
    // This command file names no user configuration, so none may be read.
    EXPECT_THAT(text, Not(HasSubstr("Reading tunnel user configuration")));
}

// The user configuration is read after the command file, so what it saved wins; the channel the
// command file made gets its remote settings from it.
TEST(MeroclientTest, UserConfigurationOverridesTheCommandFileAndShutdownReleasesInOrder) {
    TempDirectory files;
    const std::string log = files.file("client.log");
    const std::string user = files.file("user.json");
    // The saved file gives maxConcurrentChannels a value that differs from the command file's, 4
    // against 1, and leaves encryption out, so that overriding and keeping can be told apart.
    ASSERT_TRUE(write_file(user, R"({"config":{"maxConcurrentChannels":4},"remote":null,)"
                                 R"("remoteChannels":[{"server":{"type":"uint32","value":3}}]})"));
    // The log is set first so that it also catches the messages about the channel and the user
    // configuration.
    const nlohmann::json requests = {
        {{"target", "system"}, {"action", "set-log"}, {"verbosity", 9}, {"file", log}},
        {{"target", "tunnel"},
         {"action", "create"},
         {"name", "t1"},
         {"interfaces", {"lo"}},
         {"values", {{"maxConcurrentChannels", 1}, {"encryption", true}}}},
        {{"target", "tunnel"}, {"action", "set-user-config"}, {"file", user}},
    };
    TunnelClient client(requests, nullptr, {"--nopid"});
    ASSERT_TRUE(client.ready()) << client.process().errors();
    // The settings have to be asked for while the client runs, before the SIGTERM below.
    const nlohmann::json settings = client.askJson({{"action", "get"}, {"meta", false}})["values"];
    EXPECT_EQ(settings["maxConcurrentChannels"], 4) << "the saved value";
    EXPECT_EQ(settings["encryption"], true) << "what the file does not name stays";
    EXPECT_EQ(settings["interfaces"][0]["interface"], "lo");
    // The single remoteChannels entry lands on the single channel, and its typed value of type
    // uint32 is reported as the bare number 3.
    EXPECT_EQ(settings["interfaces"][0]["remoteSettings"], nlohmann::json({{"server", 3}}));

    client.process().signal(SIGTERM);
    EXPECT_EQ(client.process().exitCode(), 0);
    const std::string text = read_file(log);
    // "adding" standing before "Reading" proves that the channel existed when the user
    // configuration was applied.
    EXPECT_TRUE(
        in_order(text, {"adding \"lo\"", "Reading tunnel user configuration at " + user,
                        "Shutting down", "Released the lookup thread", "Released the client tunnel",
                        "Released the tunnel environment", "Released the TLS context"}))
        << text << client.process().errors();
}

TEST(MeroclientTest, CommandFileFailureEndsStartUpWithOne) {
    TempDirectory dir;
    PrivateNamespace ns(dir);
    ASSERT_TRUE(ns.ready());
    // In the last row the parser stops at the closing bracket, the third character, where an
    // object key or a closing brace would have to stand; hence column 3.
    const struct {
        std::string content;  // none: no file
        std::string logged;
    } cases[] = {
        {"", "Config file doesn't exist"},
        {R"([{"target":"system","action":"reboot"}])", "Error parsing configuration:\n"},
        {"[{]", "Error parsing configuration file: not valid JSON at line 1, column 3"},
    };
    for (const auto& c : cases) {
        const std::string path = dir.file("meroclient.json");
        // The rows share one path, so the file of the previous row is removed; an empty content
        // then really means that no file exists.
        unlink(path.c_str());
        if (!c.content.empty()) {
            ASSERT_TRUE(write_file(path, c.content));
        }
        // Starting the process truncates its stderr file, so messages of an earlier row cannot
        // satisfy the check.
        MeroclientProcess client(dir, {"--nopid", "--nowatchdog", "meroclient.json"}, &ns);
        EXPECT_EQ(client.exitCode(), 1) << c.logged;
        EXPECT_TRUE(client.logged(c.logged)) << client.errors();
        EXPECT_FALSE(client.logged("Shutting down")) << c.logged;
    }
}

// A UDP socket on 127.0.0.1:53 of the namespace that takes every query and never answers; the
// namespace's /etc/resolv.conf names it alone, with a time-out far beyond the test's limit.
int silent_name_server(const TempDirectory& dir, const PrivateNamespace& ns) {
    int fd = -1;
    // A socket belongs to the network namespace its thread is in when it is created, and stays
    // there after the thread has moved back. If the namespace cannot be entered, the lambda does
    // not run and fd stays -1.
    ns.runInside([&] {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(53);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            close(fd);
            fd = -1;
        }
    });
    const std::string resolv = dir.file("resolv.conf");
    const std::string mount = "nsenter -t " + std::to_string(ns.pid()) + " -m mount --bind '" +
                              resolv + "' /etc/resolv.conf";
    // The order matters: the file has to exist before it can be bind-mounted, and the mount is
    // attempted only after the socket and the file have succeeded.
    if (fd < 0 || !write_file(resolv, "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n") ||
        std::system(mount.c_str()) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    // The caller owns the descriptor and has to keep it open while clients run: with the port
    // closed, a query could be refused at once instead of hanging.
    return fd;
}

// A start-up that waits for a peer that never answers ends at its limit with exit code 1 and
// says what it waited for; one that finished in time runs on past the limit.
TEST(MeroclientTest, StartUpThatHangsEndsAtItsLimit) {
    TempDirectory dir;
    PrivateNamespace ns(dir);
    ASSERT_TRUE(ns.ready());
    const int nameServer = silent_name_server(dir, ns);
    ASSERT_GE(nameServer, 0);
    // A pipe nobody writes: opening it to read waits for a writer.
    ASSERT_EQ(mkfifo(dir.file("pipe.json").c_str(), 0600), 0);
    // add-server gives no port, and the message expected below names port 443.
    ASSERT_TRUE(write_file(dir.file("lookup.json"),
                           R"([{"target":"tunnel","action":"create","name":"t","password":"p"},)"
                           R"({"target":"tunnel","action":"add-server","host":"bond.example"}])"));
    const struct {
        const char* file;
        const char* waitedFor;
    } cases[] = {
        {"pipe.json", "reading the command file pipe.json"},
        {"lookup.json", "resolving server host bond.example port 443"},
    };
    for (const auto& c : cases) {
        // The file name also names the output files, which keeps the two cases apart.
        MeroclientProcess client(dir, {"--nopid", "--nowatchdog", "--startlimit", "1", c.file}, &ns,
                                 c.file);
        // exitCode() waits 20 s by default, less than the resolver's 30 s. A look-up that ran into
        // its own time-out would therefore give -1 here, not 1.
        EXPECT_EQ(client.exitCode(), 1) << c.file;
        // The limit of 1 is printed as 1.0, while the measured waiting time varies and is matched
        // as any number.
        EXPECT_THAT(client.errors(),
                    MatchesRegex(".*Start-up did not finish within 1\\.0 s: waited [0-9.]+ s for " +
                                 std::string(c.waitedFor) + "\n.*"));
        EXPECT_FALSE(client.logged("Shutting down")) << c.file;
    }
    close(nameServer);

    ASSERT_TRUE(write_file(dir.file("meroclient.json"), "[]"));
    MeroclientProcess client(
        dir, {"--nopid", "--nowatchdog", "--startlimit", "1", "meroclient.json"}, &ns);
    ASSERT_TRUE(client.waitForLog("Now listening to 127.0.0.1:5113"));
    // An empty result means that the client is still running. Waiting 1.5 s after it began to
    // listen takes it past the limit of 1 s.
    EXPECT_FALSE(client.wait(std::chrono::milliseconds(1500))) << client.errors();
    client.signal(SIGTERM);
    EXPECT_EQ(client.exitCode(), 0);
    EXPECT_FALSE(client.logged("Start-up did not finish"));
}

TEST(MeroclientTest, SecondInstanceLeavesThePidFileAlone) {
    TempDirectory dir;
    PrivateNamespace ns(dir);
    ASSERT_TRUE(ns.ready());
    ASSERT_TRUE(write_file(dir.file("meroclient.json"), "[]"));
    // Both instances run without --nopid, so they compete for the same pid file. Separate names
    // keep their output files apart while both are alive.
    MeroclientProcess first(dir, {"meroclient.json"}, &ns, "first");
    // The test itself stays outside the mount namespace, so it reaches the file through the root
    // of a process inside.
    const std::string pidFile = ns.inside(kPidFile);
    // nsenter replaces itself with the client and no pid namespace is involved, so the forked pid
    // is the one the client writes.
    const std::string firstPid = std::to_string(first.pid()) + "\n";
    // Comparing the full line rather than testing for existence keeps the second instance from
    // starting before the pid has been written.
    ASSERT_TRUE(wait_until([&] { return read_file(pidFile) == firstPid; }));
    struct stat st {};
    ASSERT_EQ(stat(pidFile.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    MeroclientProcess second(dir, {"meroclient.json"}, &ns, "second");
    EXPECT_EQ(second.exitCode(), 1);
    EXPECT_TRUE(second.logged("Could not lock pid file. Is the daemon already running?"));
    EXPECT_TRUE(second.logged("Not starting. To disable this check, start with --nopid"));
    // Read after the second instance has ended, this shows that it neither emptied nor overwrote
    // the file.
    EXPECT_EQ(read_file(pidFile), firstPid);

    first.signal(SIGTERM);
    EXPECT_EQ(first.exitCode(), 0);
}

TEST(MeroclientTest, DaemonRunsDetachedWithOutputToDevNull) {
    // The daemon's parent ends at once; as subreaper this test inherits and reaps the daemon.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    TempDirectory dir;
    PrivateNamespace ns(dir);
    ASSERT_TRUE(ns.ready());
    ASSERT_TRUE(write_file(dir.file("meroclient.json"), "[]"));
    MeroclientProcess parent(dir, {"--daemon", "--nowatchdog", "meroclient.json"}, &ns);
    EXPECT_EQ(parent.exitCode(), 0);
    std::string pidText;
    // The parent's exit does not mean that the daemon has written its pid yet, so the content is
    // polled.
    ASSERT_TRUE(wait_until([&] {
        pidText = read_file(ns.inside(kPidFile));
        return !pidText.empty();
    }));
    const pid_t daemon = std::stoi(pidText);
    EXPECT_NE(daemon, parent.pid());
    for (const char* fd : {"1", "2"}) {
        char target[64] = {};
        const std::string link = "/proc/" + std::to_string(daemon) + "/fd/" + fd;
        // readlink adds no terminating zero; the zeroed buffer and the byte held back supply it.
        ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
        EXPECT_STREQ(target, "/dev/null") << fd;
    }
    // The process object knows just the parent, so the daemon has to be signalled and reaped by
    // hand.
    kill(daemon, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(daemon, &status, 0), daemon);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_FALSE(parent.logged("Tarvik Mero Client Build"));
}

// Start-up waits for a command file that is a FIFO, so the main loop never runs: the countdown
// is reported all the same, and the fifth stop signal kills the process.
TEST(MeroclientTest, FiveStopSignalsEndInSigkill) {
    TempDirectory dir;
    PrivateNamespace ns(dir);
    ASSERT_TRUE(ns.ready());
    const std::string fifo = dir.file("meroclient.json");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // On Linux, opening a FIFO for reading and writing returns at once, whereas opening it just
    // for writing would wait for a reader. While this descriptor is open, the client can open the
    // file but gets neither data nor an end of file.
    const int writer = open(fifo.c_str(), O_RDWR);
    ASSERT_GE(writer, 0);
    MeroclientProcess client(dir, {"--nopid", "--nowatchdog", "meroclient.json"}, &ns);
    ASSERT_TRUE(client.waitForLog("Reading config meroclient.json"));

    const int signals[] = {SIGTERM, SIGINT, SIGQUIT, SIGTERM, SIGINT};
    for (size_t i = 0; i < std::size(signals); ++i) {
        client.signal(signals[i]);
        // Counts the reports of all signal kinds together, since their lines share this ending.
        const auto count = [&] {
            const std::string text = client.errors();
            size_t n = 0;
            for (size_t at = text.find("received..."); at != std::string::npos;
                 at = text.find("received...", at + 1))
                ++n;
            return n;
        };
        // Each signal has to be reported before the next is sent: pending signals of one kind
        // merge, and different ones may be delivered in another order.
        ASSERT_TRUE(wait_until([&] { return count() == i + 1; })) << client.errors();
    }
    // The raw status is needed here, because exitCode() returns -1 for a process killed by a
    // signal.
    const auto status = client.wait();
    close(writer);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
    const std::string errors = client.errors();
    // The first signal brings no countdown line; the second, third and fourth count 3, 2 and 1,
    // and the fifth prints the farewell before the kill. SIGTERM and SIGINT are listed twice
    // because in_order moves on past a match.
    EXPECT_TRUE(in_order(
        errors,
        {"SIGTERM received...", "SIGINT received...",
         "System is already shutting down! 3 more time(s) to kill...", "SIGQUIT received...",
         "System is already shutting down! 2 more time(s) to kill...", "SIGTERM received...",
         "System is already shutting down! 1 more time(s) to kill...", "SIGINT received...",
         "sorry for the inconvenience x__X"}))
        << errors;
    EXPECT_THAT(errors, testing::Not(HasSubstr("Shutting down")));
}

}  // namespace
