/*
 * Prepares the process before the client runs: depending on the flags it goes to the background,
 * puts a restarting parent above the client, locks the pid file and starts the watchdog. The order
 * is fixed, because fork carries over neither other threads nor fcntl locks, so the lock and the
 * watchdog come after the last fork. For the same reason run_supervisor has to run before other
 * threads are started. Only the innermost process gets kStartupGoOn; a supervising parent ends
 * inside supervise.
 */
#include "process/supervisor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "base/log.h"
#include "base/utilities.h"
#include "eventloop/watchdogthread.h"
#include "process/commandline.h"

namespace {

constexpr size_t kMaxRestartArguments = 64;
constexpr const char* kOwnExecutable = "/proc/self/exe";
constexpr mode_t kPidFileMode = 0600;
constexpr int64_t kMicrosecondsPerSecond = 1000000;
constexpr const char* kWatchdogName = "Watchdog";
constexpr int kWatchdogWaitMs = 1000;

// Output of a daemon goes nowhere, but descriptors 1 and 2 stay taken so that nothing opened
// later lands on them.
void redirect_output_to_null() {
    // Sends buffered text to the old output; flushed later, it would end in /dev/null.
    std::fflush(stdout);
    std::fflush(stderr);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0) {
        LOG(logging::kError, "Could not open /dev/null: errno {}", errno);
        return;
    }
    // Copies made by dup2 do not take over O_CLOEXEC, so 1 and 2 stay open across the execv in
    // restart.
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    close(null);
}

// Replaces the supervising parent with a new run of the same executable, which goes through
// start-up again with at most the first 64 saved arguments.
[[noreturn]] void restart(int signal, int64_t childRunSeconds) {
    std::vector<char*> arguments;
    for (int i = 0; i < savedArgc && arguments.size() < kMaxRestartArguments; ++i)
        arguments.push_back(savedArgv[i]);
    arguments.push_back(nullptr);

    const int delay = restart_delay_seconds(childRunSeconds);
    if (delay > 0) {
        LOG(logging::kError, "Application segfault ({}), restarting in {}s...", signal, delay);
        sleep(static_cast<unsigned>(delay));
    } else {
        LOG(logging::kError, "Application segfault ({}), restarting...", signal);
    }
    // Returns only on failure, so the lines after it are the error path.
    execv(kOwnExecutable, arguments.data());
    LOG(logging::kError, "Could not restart {}: errno {}", kOwnExecutable, errno);
    std::exit(EXIT_FAILURE);
}

// Returns in the child, which runs the client; the parent waits for it and restarts the
// program when the child was killed by a signal other than SIGQUIT.
void supervise() {
    const int64_t started = monotonic_us();
    const pid_t child = fork();
    if (child == 0) {
        // A freshly forked child leads no process group, so setsid succeeds and gives it a session
        // of its own without a controlling terminal.
        setsid();
        return;
    }
    if (child < 0) {
        LOG(logging::kError, "Could not fork the supervised process: errno {}", errno);
        std::exit(EXIT_FAILURE);
    }
    int status = 0;
    pid_t waited;
    while ((waited = waitpid(child, &status, 0)) < 0 && errno == EINTR) {
    }
    if (waited < 0) {
        LOG(logging::kError, "Could not wait for process {}: errno {}", child, errno);
        std::exit(EXIT_FAILURE);
    }
    if (WIFSIGNALED(status) && WTERMSIG(status) != SIGQUIT)
        restart(WTERMSIG(status), (monotonic_us() - started) / kMicrosecondsPerSecond);
    // The child's own exit code is passed on; an end by SIGQUIT becomes EXIT_FAILURE.
    std::exit(WIFEXITED(status) ? WEXITSTATUS(status) : EXIT_FAILURE);
}

}  // namespace

// Run time and delay together fill the interval, so a child that crashes at once is not restarted
// in a tight loop. With an interval of N seconds, a run of 0 waits N, a run of N - 1 waits 1, and
// N or more waits not at all.
int restart_delay_seconds(int64_t childRunSeconds) {
    if (childRunSeconds >= kRestartIntervalSeconds)
        return 0;
    if (childRunSeconds <= 0)
        return kRestartIntervalSeconds;
    return kRestartIntervalSeconds - static_cast<int>(childRunSeconds);
}

// On success returns the descriptor, which has to stay open: closing it drops the lock. The kernel
// also drops the lock when the process dies, so a leftover file does not block the next start.
int lock_pid_file(const std::string& path) {
    // Opened without O_TRUNC, because a running holder's pid must stay in the file unless the lock
    // is won.
    const int fd = open(path.c_str(), O_RDWR | O_CREAT, kPidFileMode);
    if (fd < 0)
        return kPidFileFailed;
    const int flags = fcntl(fd, F_GETFD);
    if (flags < 0 || fcntl(fd, F_SETFD, flags | FD_CLOEXEC) < 0) {
        close(fd);
        return kPidFileFailed;
    }
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    // F_SETLK fails at once instead of waiting; EAGAIN or EACCES means another process holds the
    // lock. The error is saved because close may change errno.
    if (fcntl(fd, F_SETLK, &lock) < 0) {
        const int error = errno;
        close(fd);
        return error == EAGAIN || error == EACCES ? kPidFileHeld : kPidFileFailed;
    }
    char text[128];
    const int length = std::snprintf(text, sizeof text, "%ld\n", static_cast<long>(getpid()));
    if (ftruncate(fd, 0) < 0 || write(fd, text, static_cast<size_t>(length)) != length) {
        close(fd);
        return kPidFileFailed;
    }
    return fd;
}

int run_supervisor(const std::string& pidFilePath) {
    if (daemonize) {
        const pid_t pid = fork();
        if (pid < 0) {
            LOG(logging::kError, "Could not fork to the background: errno {}", errno);
            return kStartupEndFailure;
        }
        if (pid > 0)
            return kStartupEndSuccess;
        redirect_output_to_null();
    }
    if (autoRestart)
        supervise();
    if (!noPidFile) {
        const int result = lock_pid_file(pidFilePath);
        if (result < 0) {
            if (result == kPidFileHeld)
                LOG(logging::kInfo, "Could not lock pid file. Is the daemon already running?");
            else
                LOG(logging::kInfo, "Could not create pid file");
            LOG(logging::kInfo, "Not starting. To disable this check, start with --nopid");
            return kStartupEndFailure;
        }
    }
    // Lives until the process ends; the thread collection destroys it at exit.
    if (watchdogEnabled)
        new WatchdogThread(kWatchdogName, kWatchdogWaitMs, true);
    return kStartupGoOn;
}
