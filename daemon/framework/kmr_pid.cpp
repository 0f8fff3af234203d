/*
 * Keeps a table of child processes and turns their wait statuses into callbacks. A pid entered by
 * record_child stays in children_ until reap_children collects it or forget_child withdraws it;
 * the destructor ends whatever is still recorded. safe_fork and daemonize do not touch the table,
 * so a forked pid has to be recorded separately.
 */
#include "framework/kmr_pid.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "framework/kmr_fd.h"

kmr_pid* kmr_pid::inst_ = nullptr;
destroyer<kmr_pid> kmr_pid::d_;

namespace {

constexpr auto kTerminatePoll = std::chrono::milliseconds(20);

void report_end(const kmr_pid_child& child, int signal, int exit_code) {
    if (child.callback)
        child.callback(child.arg, child.pid, signal, exit_code);
}

// Splits a wait status into the callback's two numbers, one of which is 0: exit(3) gives signal 0
// and exit code 3, death by SIGKILL gives signal 9 and exit code 0.
void report_end(const kmr_pid_child& child, int status) {
    if (!WIFSIGNALED(status)) {
        report_end(child, 0, WIFEXITED(status) ? WEXITSTATUS(status) : 0);
        return;
    }
    const int signal = WTERMSIG(status);
    syslog(LOG_DEBUG, "Child process %d terminated with signal '%s'", child.pid, strsignal(signal));
    report_end(child, signal, 0);
}

void reopen(const char* mode, FILE* stream, const char* what) {
    if (freopen("/dev/null", mode, stream) == nullptr) {
        perror(what);
        exit(1);
    }
}

}  // namespace

kmr_pid* kmr_pid::instance() {
    if (inst_ == nullptr) {
        inst_ = new kmr_pid;
        d_.set(inst_);
    }
    return inst_;
}

int kmr_pid::record_child(int pid, void (*callback)(void*, int, int, int), void* arg) {
    children_.push_back({pid, callback, arg});
    return 0;
}

// Afterwards reap_children no longer waits for the pid and the destructor no longer signals it;
// the process itself runs on.
void kmr_pid::forget_child(int pid) {
    std::erase_if(children_, [pid](const kmr_pid_child& c) { return c.pid == pid; });
}

// Only recorded children are waited for: waitpid(-1) would also take the children of popen or
// system, whose owners would then wait in vain or read a wrong status.
int kmr_pid::reap_children(int block) {
    if (children_.empty())
        return 0;
    const int options = block != 0 ? 0 : WNOHANG;
    for (size_t i = 0; i < children_.size();) {
        const int pid = children_[i].pid;
        int status = 0;
        // A pid of 0 or below would make waitpid match a whole group or any child, so such a
        // record is passed over as if still running.
        const pid_t got = pid > 0 ? waitpid(pid, &status, options) : 0;
        if (got == 0) {
            ++i;
            continue;
        }
        // An interrupted wait leaves the record in place, so a later call can collect the child.
        if (got < 0 && errno == EINTR)
            return 0;
        // Erased first: the callback may record the next child or withdraw others, so the walk
        // starts over after it.
        const kmr_pid_child child = children_[i];
        children_.erase(children_.begin() + static_cast<std::ptrdiff_t>(i));
        if (got < 0) {
            syslog(LOG_ERR, "Error waiting for child process %d: %m", pid);
            report_end(child, 0, kLostExitCode);
        } else {
            report_end(child, status);
        }
        i = 0;
    }
    return children_.empty() ? -1 : 0;
}

int kmr_pid::safe_fork() {
    // Without a pipe both ends stay -1 and the fork goes ahead, only without the wait for the
    // child.
    int sync[2] = {-1, -1};
    if (pipe2(sync, O_CLOEXEC) != 0)
        sync[0] = sync[1] = -1;
    const pid_t pid = fork();
    if (pid < 0) {
        if (sync[0] >= 0) {
            close(sync[0]);
            close(sync[1]);
        }
        return -1;
    }
    if (pid == 0) {
        if (sync[0] >= 0) {
            close(sync[0]);
            close(sync[1]);
        }
        return 0;
    }
    if (sync[0] >= 0) {
        // End of file once the child has closed its copy of the write end.
        close(sync[1]);
        char byte;
        kmr_fd::fd_read(sync[0], &byte, 1);
        close(sync[0]);
    }
    return pid;
}

int kmr_pid::daemonize() {
    for (int round = 0; round < 2; ++round) {
        // The first child is no group leader, so setsid can give it a new session; the second fork
        // leaves a process that is not the session leader and so cannot acquire a controlling
        // terminal.
        const pid_t pid = fork();
        if (pid < 0)
            exit(1);
        // _exit skips static destructors and stdio flushing, which belong to the surviving
        // process.
        if (pid > 0)
            _exit(0);
        if (round == 0)
            setsid();
    }
    if (chdir("/") != 0) {
        perror("chdir");
        exit(1);
    }
    reopen("r", stdin, "freopen stdin");
    reopen("w", stdout, "freopen stdout");
    reopen("w", stderr, "freopen stderr");
    return 0;
}

// All children get SIGTERM before the first wait, so they end side by side and share one deadline
// instead of each adding its own.
kmr_pid::~kmr_pid() {
    for (const kmr_pid_child& c : children_)
        if (c.pid > 0)
            kill(c.pid, SIGTERM);
    // Only recorded children are waited for, and not for ever.
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kTerminateWaitMs);
    for (const kmr_pid_child& c : children_) {
        if (c.pid <= 0)
            continue;
        while (waitpid(c.pid, nullptr, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() >= until) {
                kill(c.pid, SIGKILL);
                waitpid(c.pid, nullptr, 0);
                break;
            }
            std::this_thread::sleep_for(kTerminatePoll);
        }
    }
}
