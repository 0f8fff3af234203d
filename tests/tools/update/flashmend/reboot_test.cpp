// -R reboots by sending SIGTERM to process 1: each run here happens inside a PID namespace of
// the test's own, whose init records what it receives.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "expected_flash.h"
#include "simboard.h"

namespace {

// Set from a signal handler, hence the type. The handler runs in the forked init, whose copy the
// test process cannot see, so the value travels back through a pipe.
volatile sig_atomic_t terminateSeen = 0;

void onTerminate(int) {
    terminateSeen = 1;
}

// The defaults stand for a run that could not be carried out. Status -1 matches no exit status, so
// a failed setup cannot pass for a run without a reboot.
struct NamespaceRun {
    int status = -1;
    bool terminated = false;
};

// Runs flashmend as the child of a fresh PID namespace's init.
NamespaceRun runUnderOwnInit(const SimBoard& board, const std::vector<std::string>& arguments) {
    int report[2];
    if (pipe(report) < 0)
        return {};
    pid_t outer = fork();
    if (outer == 0) {
        // unshare leaves the calling process in its old namespace and affects its later children,
        // so a second fork is needed to get a process 1. Doing this in a child keeps the test
        // process unaffected.
        if (unshare(CLONE_NEWPID) < 0)
            _exit(2);
        pid_t init = fork();
        if (init == 0) {
            // The kernel drops signals sent from inside a PID namespace to its init unless a
            // handler is installed, so this must come before the run.
            signal(SIGTERM, onTerminate);
            // Braced initialisers are evaluated left to right, so the flag is read after flashmend
            // has finished.
            int result[2] = {board.run(arguments).status, terminateSeen};
            _exit(write(report[1], result, sizeof result) == sizeof result ? 0 : 3);
        }
        int status = 0;
        waitpid(init, &status, 0);
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 4);
    }
    // If this end stayed open, read would block forever when the child dies without writing.
    close(report[1]);
    int result[2] = {-1, 0};
    bool complete = read(report[0], result, sizeof result) == sizeof result;
    close(report[0]);
    int status = 0;
    waitpid(outer, &status, 0);
    if (!complete)
        return {};
    return {result[0], result[1] != 0};
}

TEST(FlashmendRebootTest, SuccessSendsSigtermToInit) {
    SimBoard board;
    board.addDevice(Geometry{});
    writeBytes(board.work("data.bin"), patternBytes(5000, 20));
    NamespaceRun run = runUnderOwnInit(board, {"-R", board.work("data.bin"), "0"});
    EXPECT_EQ(run.status, 0) << board.lastErr();
    EXPECT_TRUE(run.terminated);
    // The run happened in another process, so the output cannot come from this board object's
    // memory.
    EXPECT_NE(board.lastOut().find("Done\nRebooting System\n"), std::string::npos);
}

TEST(FlashmendRebootTest, FailureDoesNotReboot) {
    SimBoard board;
    board.addDevice(Geometry{});
    writeBytes(board.work("data.bin"), patternBytes(5000, 21));
    // The checksum 1 does not match the file, so the run fails although -R was given.
    NamespaceRun run = runUnderOwnInit(board, {"-R", "-c", board.work("data.bin"), "0", "1"});
    EXPECT_EQ(run.status, 1);
    EXPECT_FALSE(run.terminated);
}

// A dry run changes nothing: no outside tool, no mount call, no erase or write, no reboot.
TEST(FlashmendRebootTest, DryRunChangesNothing) {
    SimBoard board;
    board.addDevice(Geometry{});
    board.addDevice(Geometry{});
    // Makes partition 1 look mounted; a real run would have to unmount it. The UBI image on
    // partition 0 would call ubiformat.
    writeText(board.root() + "/proc/mounts", "/dev/mtdblock1 /data jffs2 rw 0 0\n");
    Bytes flash0 = readBytes(board.device(0));
    Bytes flash1 = readBytes(board.device(1));
    Bytes oob1 = readBytes(board.device(1) + ".oob");
    writeBytes(board.work("rootfs.ubi"), patternBytes(5000, 22));
    writeBytes(board.work("data.jffs2"), jffs2Image(20000, 16384, 23));

    NamespaceRun run = runUnderOwnInit(
        board, {"--dry-run", "-R", board.work("rootfs.ubi"), "0", board.work("data.jffs2"), "1"});
    EXPECT_EQ(run.status, 0) << board.lastOut() << board.lastErr();
    EXPECT_FALSE(run.terminated);
    EXPECT_EQ(board.toolCalls("ubiformat"), "");
    EXPECT_EQ(board.mountCalls(), "");
    EXPECT_EQ(readBytes(board.device(0)), flash0);
    EXPECT_EQ(readBytes(board.device(1)), flash1);
    EXPECT_EQ(readBytes(board.device(1) + ".oob"), oob1);
    EXPECT_NE(board.lastOut().find("--- dry-run: flash content is not changed"), std::string::npos);
}

}  // namespace
