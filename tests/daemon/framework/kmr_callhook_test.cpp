// Hook scripts run by a forked test daemon. Needs root: hooks must belong to user 0.
#include "framework/kmr_callhook.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "forked_daemon.h"
#include "framework/kmr_admin.h"
#include "framework/kmr_daemon.h"

namespace {

namespace fs = std::filesystem;

// Logs (to LOG) its start with its arguments, its open descriptors, its ignored signals and its
// end; the sleep shows whether hooks overlap.
const char kHook[] =
    "#!/bin/sh\n"
    "exec >>'LOG' 2>&1\n"
    "echo \"start ${0##*/} $*\"\n"
    "ls -l /proc/$$/fd\n"
    "echo \"ignored $(sed -n 's/^SigIgn:\\t//p' /proc/$$/status)\"\n"
    "sleep 0.2\n"
    "echo \"end ${0##*/}\"\n";

// Runs shell scripts as hooks from a forked daemon and judges them by what they append to a shared
// log. The fixture lays out three valid hooks, power.sh and two in power.d, beside files that each
// break one rule: name ending, group write, owner, execute permission or being a symbolic link.
// Each test points a kmr_callhook at that tree inside the daemon, then compares the log and the
// daemon's output after it has exited.
class Hooks : public ::testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "hook files must belong to root";
        dir_ = ::testing::TempDir() + "hooks-" + std::to_string(getpid());
        // The hooks append to their log, so leftovers of an earlier process with the same number
        // would be counted as well.
        fs::remove_all(dir_);
        fs::create_directories(dir_ + "/power.d");
        // The umask limits the mode of a newly created directory but not chmod, so the permissions
        // are the same wherever the test runs.
        chmod(dir_.c_str(), 0755);
        chmod((dir_ + "/power.d").c_str(), 0755);
        // Must be set before the first hook() call, which writes this path into the script.
        log_ = dir_ + "/hooks.log";
        hook(dir_ + "/power.sh", 0755);
        hook(dir_ + "/power.d/10-a.sh", 0755);
        hook(dir_ + "/power.d/20-b.sh", 0755);
        hook(dir_ + "/power.d/README", 0755);
        hook(dir_ + "/power.d/30-group-writable.sh", 0775);
        hook(dir_ + "/power.d/40-not-root.sh", 0755);
        ASSERT_EQ(chown((dir_ + "/power.d/40-not-root.sh").c_str(), 1234, 1234), 0);
        hook(dir_ + "/power.d/50-not-executable.sh", 0644);
        fs::create_symlink(dir_ + "/power.d/10-a.sh", dir_ + "/power.d/60-link.sh");
    }
    void TearDown() override { fs::remove_all(dir_); }

    void hook(const std::string& path, mode_t mode) {
        std::string text = kHook;
        // The temporary stream is closed at the end of this statement, so the script is complete
        // before it gets its mode. A script still open for writing could not be executed.
        std::ofstream(path) << text.replace(text.find("LOG"), 3, log_);
        chmod(path.c_str(), mode);
    }
    // Returns an empty string when no hook has run yet and the log does not exist.
    std::string hook_log() {
        std::ifstream in(log_);
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }
    // Lines of the log that begin with prefix, in order.
    std::vector<std::string> lines(const std::string& prefix) {
        // An empty prefix matches each line, which gives the whole log in order.
        std::vector<std::string> found;
        std::istringstream in(hook_log());
        for (std::string line; std::getline(in, line);)
            if (line.rfind(prefix, 0) == 0)
                found.push_back(line);
        return found;
    }

    std::string dir_;
    std::string log_;
};

// What the daemon's timer callbacks reach.
struct HookRun {
    kmr_callhook* hook;
    std::string log;
};

TEST_F(Hooks, OnlyValidFilesRunInOrderOneAtATime) {
    const std::string dir = dir_, log = log_;
    ForkedDaemon daemon([dir, log] {
        static kmr_admin admin;  // a framework socket the hooks must not inherit
        admin.setup(dir + ".sock");
        // The daemon's own descriptor without close-on-exec, and a signal it ignores besides
        // the framework's SIGPIPE.
        memfd_create("held-by-the-daemon", 0);
        signal(SIGUSR2, SIG_IGN);
        // The timer callbacks are plain function pointers and capture nothing, so the objects they
        // use are static.
        static kmr_callhook hook;
        static HookRun run{&hook, log};
        hook.set_path(dir);
        kmr()->timer.create_timer(
            0, 0,
            [](void*) {
                // The empty second argument is left out rather than passed on: the log must read
                // "a1 a3" with one blank, where an empty word would leave two.
                run.hook->run("power", "a1", "", "a3");
                // Comes while the first event is still in progress, so it is refused with "already
                // running" and its words never reach the log.
                run.hook->run("power", "second", "run", "refused");
            },
            nullptr);
        kmr()->timer.create_timer(
            1, 1,
            [](void*) {
                // Looks once a second for the end lines of the three valid hooks, then ends the
                // loop. Before the log exists the count stays 0.
                std::ifstream in(run.log);
                int ends = 0;
                for (std::string line; std::getline(in, line);)
                    ends += line.rfind("end ", 0) == 0;
                if (ends >= 3)
                    raise(SIGHUP);
            },
            nullptr);
        return kmr()->eventloop(true);
    });
    ASSERT_EQ(daemon.wait(), 0) << daemon.output() << hook_log();
    unlink((dir_ + ".sock").c_str());

    // The files in power.d come first, sorted by name, and power.sh last. Each end stands before
    // the next start, so no two hooks overlapped.
    const std::vector<std::string> order = {"start 10-a.sh a1 a3",  "end 10-a.sh",
                                            "start 20-b.sh a1 a3",  "end 20-b.sh",
                                            "start power.sh a1 a3", "end power.sh"};
    std::vector<std::string> seen;
    for (const std::string& line : lines(""))
        if (line.rfind("start ", 0) == 0 || line.rfind("end ", 0) == 0)
            seen.push_back(line);
    EXPECT_EQ(seen, order) << hook_log();
    EXPECT_NE(daemon.output().find("already running"), std::string::npos) << daemon.output();

    // The "ls -l /proc/PID/fd" lines of each hook: "l... N -> target". Beyond the standard
    // three, only the shell's own hold on the hook file may be open.
    int listed = 0;
    for (const std::string& line : lines("l")) {
        int fd = -1;
        const size_t arrow = line.find(" -> ");
        if (arrow == std::string::npos)
            continue;
        ++listed;
        // In "... 3 -> /some/file" the arrow begins after the 3, so the search back from that
        // digit finds the blank before the number, and sscanf skips it and reads 3.
        sscanf(line.c_str() + line.rfind(' ', arrow - 1), "%d", &fd);
        const std::string target = line.substr(arrow + 4);
        if (fd > 2) {
            EXPECT_TRUE(target.rfind(dir_, 0) == 0 && target.ends_with(".sh"))
                << "inherited: " << line;
        }
    }
    // Three hooks with three standard descriptors each make 9; without this bound an empty listing
    // would pass the loop above.
    EXPECT_GE(listed, 9) << hook_log();
    ASSERT_EQ(lines("ignored ").size(), 3u) << hook_log();
    // The mask has 16 hexadecimal digits, one bit per signal. Ignored signals stay ignored across
    // exec, so SIGPIPE and SIGUSR2 must be reset before the hook starts.
    for (const std::string& line : lines("ignored "))
        EXPECT_EQ(line, "ignored " + std::string(16, '0'));
}

// The owner hears once that the event's last hook has ended, and may run the next event then.
TEST_F(Hooks, IdleCallbackAfterTheLastHookOfAnEvent) {
    const std::string dir = dir_, log = log_;
    ForkedDaemon daemon([dir, log] {
        static kmr_callhook hook;
        static HookRun run{&hook, log};
        static int idle_calls = 0;
        hook.set_path(dir);
        hook.on_idle(
            [](void*) {
                std::ifstream in(run.log);
                int ends = 0;
                for (std::string line; std::getline(in, line);)
                    ends += line.rfind("end ", 0) == 0;
                // busy must already be 0 in here, or the run() below would be refused. The log
                // keeps growing, so the counts are 3 ends after the first event and 6 after the
                // second.
                say("idle " + std::to_string(++idle_calls) + " after " + std::to_string(ends) +
                    " ends, busy " + std::to_string(run.hook->busy()));
                if (idle_calls == 2)
                    raise(SIGHUP);
                else
                    run.hook->run("power", "next", "", "");
            },
            nullptr);
        kmr()->timer.create_timer(
            0, 0,
            [](void*) {
                // run() returns while its hooks are still going, hence busy 1 on the next line.
                run.hook->run("power", "first", "", "");
                say("busy " + std::to_string(run.hook->busy()));
            },
            nullptr);
        return kmr()->eventloop(true);
    });
    ASSERT_EQ(daemon.wait(), 0) << daemon.output();
    // One unbroken piece of text: an extra idle call between these lines would break the match.
    EXPECT_NE(
        daemon.output().find("busy 1\nidle 1 after 3 ends, busy 0\nidle 2 after 6 ends, busy 0\n"),
        std::string::npos)
        << daemon.output();
    EXPECT_EQ(lines("start power.sh"),
              (std::vector<std::string>{"start power.sh first", "start power.sh next"}));
}

TEST_F(Hooks, UntrustedDirectoryRunsNothing) {
    // Group write on the directory is enough to refuse it, though the hooks inside are unchanged.
    // The later paths fail for other reasons: one is missing, one is a regular file.
    chmod(dir_.c_str(), 0775);
    const std::string dir = dir_;
    ForkedDaemon daemon([dir] {
        kmr_callhook hook;
        hook.set_path(dir);
        hook.run("power", "a", "b", "c");
        hook.set_path(dir + "/missing");
        hook.run("power", "a", "b", "c");
        hook.set_path(dir + "/power.sh");
        hook.run("power", "a", "b", "c");
        return 0;
    });
    ASSERT_EQ(daemon.wait(), 0);
    EXPECT_NE(daemon.output().find("must be owned by root and writable by nobody else"),
              std::string::npos)
        << daemon.output();
    EXPECT_NE(daemon.output().find("/missing' does not exist"), std::string::npos);
    EXPECT_NE(daemon.output().find("power.sh' is not a directory"), std::string::npos);
    EXPECT_EQ(hook_log(), "");
}

TEST_F(Hooks, DestroyedWhileAHookRuns) {
    // The hook's end must not reach the deleted object (the sanitizers would report it).
    const std::string dir = dir_;
    ForkedDaemon daemon([dir] {
        auto* hook = new kmr_callhook;
        hook->set_path(dir);
        hook->run("power", "a", "b", "c");
        delete hook;
        // The loop goes on for two seconds after the delete, well past the hook's sleep of 0.2, so
        // the hook's end arrives while the object is gone.
        kmr()->timer.create_timer(
            2, 0, [](void*) { raise(SIGHUP); }, nullptr);
        return kmr()->eventloop(true);
    });
    EXPECT_EQ(daemon.wait(), 0) << daemon.output();
}

}  // namespace
