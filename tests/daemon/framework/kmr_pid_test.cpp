// The child table, the destructor's bounded wait and daemonize, in forked test daemons.
#include "framework/kmr_pid.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <climits>
#include <csignal>
#include <cstdlib>
#include <set>

#include "forked_daemon.h"
#include "framework/kmr_daemon.h"

namespace {

// Blocks until the child has ended, leaving it to be reaped.
void await_end(pid_t pid) {
    siginfo_t info;
    waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
}

// Three children end in different ways before a single reap: by exit code 3, by SIGKILL, and
// already waited for. The forked daemon can only report through its output, so the checks after
// wait() search that text.
TEST(ChildTable, OneReapCallsEveryExitedChildsCallback) {
    ForkedDaemon daemon([] {
        const int exits = kmr_pid::safe_fork();
        if (exits == 0)
            _exit(3);
        const int killed = kmr_pid::safe_fork();
        if (killed == 0) {
            // Keeps the child alive until the SIGKILL, so that it ends by signal and not by an
            // exit code.
            pause();
            _exit(0);
        }
        kill(killed, SIGKILL);
        // Reaped by another owner before the table got to it.
        const int stolen = kmr_pid::safe_fork();
        if (stolen == 0)
            _exit(0);
        waitpid(stolen, nullptr, 0);
        // The tag is the pointer given to record_child, which lets one callback serve three
        // children.
        auto report = [](void* tag, int pid, int signal, int exit) {
            say(std::string(static_cast<const char*>(tag)) + " " + std::to_string(pid) + " " +
                std::to_string(signal) + " " + std::to_string(exit));
        };
        kmr_pid::instance()->record_child(exits, report, const_cast<char*>("exits"));
        kmr_pid::instance()->record_child(killed, report, const_cast<char*>("killed"));
        kmr_pid::instance()->record_child(stolen, report, const_cast<char*>("stolen"));
        // kill() does not wait for the death, and the first child may still be running. Both must
        // have ended before the reap, or one call could not be expected to report them.
        await_end(exits);
        await_end(killed);
        say("reap " + std::to_string(kmr_pid::instance()->reap_children(0)));
        say("again " + std::to_string(kmr_pid::instance()->reap_children(0)));
        say("pids " + std::to_string(exits) + " " + std::to_string(killed) + " " +
            std::to_string(stolen));
        return 0;
    });
    ASSERT_EQ(daemon.wait(), 0) << daemon.output();
    const std::string& out = daemon.output();
    int exits = 0, killed = 0, stolen = 0;
    // The pids are known only inside the daemon, so it prints them and they are read back here to
    // build the expected lines.
    ASSERT_EQ(
        sscanf(out.substr(out.find("pids ")).c_str(), "pids %d %d %d", &exits, &killed, &stolen),
        3);
    // The numbers after the pid are signal and exit code: "0 3" for a normal exit, "9 0" for the
    // killed child, and "0 -1" for the one whose status was already taken.
    EXPECT_NE(out.find("exits " + std::to_string(exits) + " 0 3\n"), std::string::npos) << out;
    EXPECT_NE(out.find("killed " + std::to_string(killed) + " 9 0\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Child process " + std::to_string(killed) + " terminated with signal '" +
                       strsignal(SIGKILL) + "'"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("stolen " + std::to_string(stolen) + " 0 -1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Error waiting for child process " + std::to_string(stolen)),
              std::string::npos)
        << out;
    // All reaped: no recorded child is left.
    EXPECT_NE(out.find("reap -1\n"), std::string::npos) << out;
    // The table is empty now: no waiting at all.
    EXPECT_NE(out.find("again 0\n"), std::string::npos);
}

TEST(ChildTable, EmptyTableLeavesUnrecordedChildrenAlone) {
    ForkedDaemon daemon([] {
        const pid_t child = fork();
        if (child == 0)
            _exit(0);
        // The child must already be a zombie, otherwise WNOHANG below could return 0 simply
        // because it was still running.
        await_end(child);
        const int result = kmr_pid::instance()->reap_children(0);
        // waitpid returns the pid only if nobody has collected the child yet, which shows that the
        // reap did not take it.
        const bool zombie_left = waitpid(child, nullptr, WNOHANG) == child;
        return result == 0 && zombie_left ? 0 : 1;
    });
    EXPECT_EQ(daemon.wait(), 0);
}

// A daemon reads a command through popen while a hook of its own runs: the command's end raises
// SIGCHLD and the loop reaps, yet pclose must still get the command's own status.
TEST(ChildTable, ReapingLeavesOtherChildrenToTheirOwners) {
    ForkedDaemon daemon([] {
        // Static, because the callbacks are lambdas without captures and can reach this pid and
        // the command stream only as static variables.
        static int hook = kmr_pid::safe_fork();
        if (hook == 0) {
            pause();
            _exit(0);
        }
        kmr_pid::instance()->record_child(
            hook, [](void*, int, int, int) { say("hook reaped"); }, nullptr);
        static FILE* command = popen("echo output; exit 7", "r");
        kmr()->fd.add_fd(
            fileno(command),
            [](int fd, void*) {
                char text[64] = {};
                // The first read gets "output". Once the command has ended, read returns 0 and
                // control falls through to the removal, so the loop stops watching the descriptor
                // before pclose closes it.
                if (read(fd, text, sizeof text - 1) > 0) {
                    say(std::string("read ") + text);
                    return;
                }
                kmr()->fd.remove_fd(fd);
                // Time for the command's SIGCHLD to reach the loop, which reaps.
                kmr()->timer.create_timer(
                    1, 0,
                    [](void*) {
                        // If the loop's reap had taken the command's status, pclose would return
                        // -1; left alone, it yields exit code 7.
                        const int status = pclose(command);
                        say("pclose " + std::to_string(status == -1 ? -1 : WEXITSTATUS(status)));
                        // Ends the recorded hook, so the still running loop has a child of its own
                        // to reap and prints "hook reaped".
                        kill(hook, SIGKILL);
                    },
                    nullptr);
            },
            nullptr);
        // Three seconds leaves room for the one-second timer, pclose and the reaping of the hook
        // before SIGHUP is raised to end the loop.
        kmr()->timer.create_timer(
            3, 0, [](void*) { raise(SIGHUP); }, nullptr);
        return kmr()->eventloop(true);
    });
    ASSERT_EQ(daemon.wait(), 0) << daemon.output();
    const std::string& out = daemon.output();
    for (const char* line : {"read output\n", "pclose 7\n", "hook reaped\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line << " missing in:\n" << out;
}

TEST(ChildTable, ExitEndsAChildThatIgnoresSigterm) {
    ForkedDaemon daemon([]() -> int {
        const int child = kmr_pid::safe_fork();
        if (child == 0) {
            signal(SIGTERM, SIG_IGN);
            for (;;)
                pause();
        }
        kmr_pid::instance()->record_child(child, nullptr, nullptr);
        say("child " + std::to_string(child));
        exit(0);  // the table's destructor runs with the static destructors
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(daemon.wait(), 0) << daemon.output();
    // The child never ends by itself, so an unbounded wait in the destructor would hang; the limit
    // covers the daemon's whole run.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    int child = 0;
    ASSERT_EQ(sscanf(daemon.output().c_str(), "child %d", &child), 1) << daemon.output();
    // Signal 0 only tests whether the pid exists. A zombie would still count, so the child must be
    // both dead and reaped.
    EXPECT_NE(kill(child, 0), 0) << "child " << child << " still alive";
}

TEST(ChildTable, Daemonize) {
    // The result travels through a pipe of its own, because daemonize points standard error at
    // /dev/null.
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    ForkedDaemon daemon([&report]() -> int {
        close(report[0]);
        // Taken before daemonize, for comparison with the session afterwards.
        const pid_t session = getsid(0);
        kmr_pid::daemonize();
        // readlink adds no terminating zero; the cleared buffers and the size less one provide it.
        char cwd[PATH_MAX] = {}, in[PATH_MAX] = {}, err[PATH_MAX] = {};
        if (getcwd(cwd, sizeof cwd) == nullptr ||
            readlink("/proc/self/fd/0", in, sizeof in - 1) < 0 ||
            readlink("/proc/self/fd/2", err, sizeof err - 1) < 0)
            _exit(2);
        // A new session whose leader is another process means the daemon was forked again after
        // the session was created, so it cannot acquire a controlling terminal by opening one.
        const std::string text = std::string("new session ") +
                                 (getsid(0) != session ? "yes" : "no") + ", leader " +
                                 (getsid(0) == getpid() ? "yes" : "no") + ", cwd " + cwd +
                                 ", stdin " + in + ", stderr " + err + "\n";
        if (write(report[1], text.data(), text.size()) < 0)
            _exit(2);
        _exit(0);
    });
    // With this copy of the write end open, the read loop below would never see end of file.
    close(report[1]);
    EXPECT_EQ(daemon.wait(), 0);  // the first parent ends at once
    std::string text;
    char buf[512];
    // Reads until the daemon's exit closes the last write end, which also serves as the wait for
    // it, since wait() covered only the first parent.
    for (ssize_t n; (n = read(report[0], buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<size_t>(n));
    close(report[0]);
    EXPECT_EQ(text, "new session yes, leader no, cwd /, stdin /dev/null, stderr /dev/null\n");
}

}  // namespace
