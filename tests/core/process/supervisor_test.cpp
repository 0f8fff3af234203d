/*
 * Checks the two helpers behind automatic restart and the pid file: the delay before a restart,
 * and taking a locked pid file. lock_pid_file returns an open descriptor that carries the lock, or
 * a distinct value for a file held elsewhere and for one that cannot be opened.
 */
#include "process/supervisor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "base/utilities.h"
#include "temp_directory.h"

namespace {

TEST(SupervisorTest, RestartWaitsUntilTwentySecondsAfterTheStart) {
    const struct {
        int64_t ran;
        // The delay fills the run time up to 20 seconds: a run of 5 waits 15, and one of 30 waits
        // 0. A negative run time counts as 0.
        int delay;
    } cases[] = {{0, 20}, {1, 19}, {5, 15}, {19, 1}, {20, 0}, {30, 0}, {-3, 20}};
    for (const auto& c : cases)
        EXPECT_EQ(restart_delay_seconds(c.ran), c.delay) << c.ran << " s";
}

TEST(SupervisorTest, PidFileHoldsOurPidAndIsPrivate) {
    TempDirectory dir;
    const std::string path = dir.file("client.pid");
    // Longer than any pid line, so leftovers would show if the old content were overwritten but
    // not cut off.
    ASSERT_TRUE(write_file(path, "1234567890123\nstale\n"));
    chmod(path.c_str(), 0644);
    const int fd = lock_pid_file(path);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(read_file(path), std::to_string(getpid()) + "\n");
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    close(fd);

    const std::string fresh = dir.file("fresh.pid");
    const int freshFd = lock_pid_file(fresh);
    ASSERT_GE(freshFd, 0);
    struct stat st {};
    ASSERT_EQ(stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    close(freshFd);
}

// Record locks belong to processes, and closing any descriptor of the file drops them: the
// holder reads its content through its own descriptor, and the second taker is another process.
std::string content_of(int fd) {
    char buffer[64];
    const ssize_t n = pread(fd, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

TEST(SupervisorTest, PidFileHeldByAnotherProcessIsLeftAlone) {
    TempDirectory dir;
    const std::string path = dir.file("client.pid");
    const int fd = lock_pid_file(path);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(content_of(fd), std::to_string(getpid()) + "\n");

    const pid_t child = fork();
    // The child inherits the descriptor but not the record lock, so it competes like a stranger.
    // It leaves through _exit to skip the parent's exit handlers and buffered output.
    if (child == 0)
        _exit(lock_pid_file(path) == kPidFileHeld ? 0 : 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(content_of(fd), std::to_string(getpid()) + "\n");
    close(fd);
}

TEST(SupervisorTest, PidFileThatCannotBeCreatedFails) {
    EXPECT_EQ(lock_pid_file("/nonexistent-directory/client.pid"), kPidFileFailed);
}

}  // namespace
