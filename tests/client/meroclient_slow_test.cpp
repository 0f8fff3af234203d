// The meroclient program over long times: restarts by the supervisor, idle control connections
// and a start-up that takes longer than the watchdog allows a running loop.
#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <thread>

#include "meroclient_process.h"

namespace {

// /proc/PID/stat of a process that may vanish while it is read.
std::string read_stat(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "";
    char buffer[512];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    close(fd);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

// The child processes of a process, from /proc.
std::vector<pid_t> children_of(pid_t parent) {
    std::vector<pid_t> children;
    DIR* proc = opendir("/proc");
    while (const dirent* entry = proc ? readdir(proc) : nullptr) {
        const pid_t pid = atoi(entry->d_name);
        if (pid <= 0)
            continue;
        const std::string stat = read_stat(pid);
        // pid (comm) state ppid ...: comm may hold blanks, so read from the last ')'.
        const size_t close = stat.rfind(')');
        if (close != std::string::npos && atoi(stat.c_str() + close + 4) == parent)  // ") S ppid"
            children.push_back(pid);
    }
    if (proc)
        closedir(proc);
    return children;
}

pid_t only_child(pid_t parent) {
    pid_t child = 0;
    wait_until([&] {
        const auto children = children_of(parent);
        child = children.size() == 1 ? children[0] : 0;
        return child != 0;
    });
    return child;
}

size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

TEST(MeroclientSlowTest, SupervisorRestartsAfterSigsegvButNotAfterSigquit) {
    TempDirectory dir;
    PrivateNamespace ns(dir);
    ASSERT_TRUE(ns.ready());
    ASSERT_TRUE(write_file(dir.file("meroclient.json"), "[]"));
    // The sanitizer's own SIGSEGV handler would turn the death into an ordinary exit.
    MeroclientProcess supervisor(dir,
                                 {"--autorestart", "--nopid", "--nowatchdog", "meroclient.json"},
                                 &ns, "client", "handle_segv=0");
    const pid_t first = only_child(supervisor.pid());
    ASSERT_NE(first, 0);
    ASSERT_TRUE(supervisor.waitForLog("Reading config meroclient.json"));
    kill(first, SIGSEGV);
    ASSERT_TRUE(supervisor.waitForLog("Application segfault (11), restarting in "));

    // The supervisor waits out the rest of the 20 s, re-executes itself and starts a new child.
    pid_t second = 0;
    ASSERT_TRUE(wait_until(
        [&] {
            const auto children = children_of(supervisor.pid());
            second = children.size() == 1 && children[0] != first ? children[0] : 0;
            return second != 0 && count(supervisor.errors(), "Reading config") == 2;
        },
        std::chrono::seconds(30)));
    const std::string restartLine = supervisor.errors();
    EXPECT_THAT(restartLine,
                testing::MatchesRegex("(.|\n)*restarting in (1[0-9]|20)s\\.\\.\\.(.|\n)*"));

    // SIGQUIT stops the child in order; nothing is restarted.
    kill(second, SIGQUIT);
    EXPECT_EQ(supervisor.exitCode(), 0);
    EXPECT_EQ(count(supervisor.errors(), "Application segfault"), 1u);
    EXPECT_TRUE(supervisor.logged("SIGQUIT received..."));
}

TEST(MeroclientSlowTest, ClientKeepsIdleControlConnections) {
    TempDirectory dir;
    PrivateNamespace ns(dir);
    ASSERT_TRUE(ns.ready());
    ASSERT_TRUE(write_file(dir.file("meroclient.json"), "[]"));
    MeroclientProcess client(dir, {"--nopid", "meroclient.json"}, &ns);
    ControlConnection link(ns.connectInside(5113));
    ASSERT_TRUE(link.connected());
    std::this_thread::sleep_for(std::chrono::seconds(32));
    link.send(R"({"target":"system","action":"shutdown"})"
              "\n");
    EXPECT_EQ(link.readLine(), R"({"result":"ok"})");
    EXPECT_EQ(client.exitCode(), 0);
}

// Opening a FIFO for writing waits for its reader: a log file set by the command file that is
// one blocks the replay until the test reads it, past the watchdog's five failed checks. (In
// append mode the file is opened once.)
TEST(MeroclientSlowTest, SlowCommandFileReplayIsNotKilledByTheWatchdog) {
    constexpr auto kReplayBlocked = std::chrono::seconds(12);
    TempDirectory dir;
    PrivateNamespace ns(dir);
    ASSERT_TRUE(ns.ready());
    const std::string fifo = dir.file("client.log");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_TRUE(
        write_file(dir.file("meroclient.json"),
                   R"([{"target":"system","action":"set-log","fileMode":"append","file":")" + fifo +
                       R"("}])"));
    MeroclientProcess client(dir, {"--nopid", "meroclient.json"}, &ns);
    ASSERT_TRUE(client.waitForLog("Reading config meroclient.json"));
    std::this_thread::sleep_for(kReplayBlocked);
    ASSERT_FALSE(client.wait(std::chrono::milliseconds(0))) << client.errors();

    // Read the log until the process closes it, so that logging never waits on the pipe.
    std::string logged;
    std::thread reader([&] {
        const int fd = open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
        char buffer[4096];
        ssize_t n;
        while (fd >= 0 && (n = read(fd, buffer, sizeof buffer)) > 0)
            logged.append(buffer, static_cast<size_t>(n));
        if (fd >= 0)
            close(fd);
    });
    ControlConnection link(ns.connectInside(5113));
    link.send(R"({"target":"system","action":"shutdown"})"
              "\n");
    EXPECT_EQ(link.readLine(), R"({"result":"ok"})");
    EXPECT_EQ(client.exitCode(), 0);
    reader.join();
    EXPECT_THAT(logged, testing::HasSubstr("Shutting down"));
    EXPECT_FALSE(client.logged("Watchdog detected an unrecoverable error"));
}

}  // namespace
