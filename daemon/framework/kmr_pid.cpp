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

void kmr_pid::forget_child(int pid) {
    std::erase_if(children_, [pid](const kmr_pid_child& c) { return c.pid == pid; });
}

int kmr_pid::reap_children(int block) {
    if (children_.empty())
        return 0;
    int status = 0;
    pid_t pid;
    while ((pid = waitpid(-1, &status, block != 0 ? 0 : WNOHANG)) > 0) {
        int signal = 0, exit_code = 0;
        if (WIFSIGNALED(status)) {
            signal = WTERMSIG(status);
            syslog(LOG_DEBUG, "Child process %d terminated with signal '%s'", pid,
                   strsignal(signal));
        } else if (WIFEXITED(status)) {
            exit_code = WEXITSTATUS(status);
        }
        const auto it = std::find_if(children_.begin(), children_.end(),
                                     [pid](const kmr_pid_child& c) { return c.pid == pid; });
        if (it == children_.end())
            continue;
        // Erased first: the callback may record the next child.
        const kmr_pid_child child = *it;
        children_.erase(it);
        if (child.callback)
            child.callback(child.arg, pid, signal, exit_code);
    }
    if (pid == 0 || errno == EINTR)
        return 0;
    if (errno == ECHILD)
        return -1;
    syslog(LOG_ERR, "Error waiting for child process: %m");
    return 0;
}

int kmr_pid::safe_fork() {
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
        const pid_t pid = fork();
        if (pid < 0)
            exit(1);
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
