// The process's table of child processes with an exit callback each, reaped from the event loop;
// also forking helpers and turning the process into a daemon.
#pragma once

#include <vector>

#include "framework/destroyer.h"
#include "framework/kmr_export.h"

struct kmr_pid_child {
    int pid;
    void (*callback)(void* arg, int pid, int signal, int exit);
    void* arg;
};

class kmr_pid {
  public:
    // How long the destructor lets recorded children end after SIGTERM before it sends SIGKILL.
    static constexpr int kTerminateWaitMs = 2000;
    // The exit code reported for a recorded child that could not be waited for (already reaped
    // elsewhere, or never a child of this process).
    static constexpr int kLostExitCode = -1;

    KMR_EXPORT static kmr_pid* instance();

    KMR_EXPORT int record_child(int pid, void (*callback)(void*, int, int, int), void* arg);
    // Reaps the recorded children that have ended (waiting for all of them when block is
    // non-zero) and calls their callbacks with (arg, pid, signal, exit code); other children of
    // the process are left to their owners. -1 when no recorded child is left.
    KMR_EXPORT int reap_children(int block);
    // 0 in the child, the child's pid in the parent once the child runs, -1 on failure.
    KMR_EXPORT static int safe_fork();
    // Returns only in the daemon process: detached from the terminal, in "/", standard streams on
    // /dev/null.
    KMR_EXPORT static int daemonize();

    // Ends the recorded children: SIGTERM, then SIGKILL for those still there after
    // kTerminateWaitMs. Their callbacks are not called: their owners may be gone at exit.
    KMR_EXPORT ~kmr_pid();

  private:
    friend class destroyer<kmr_pid>;
    friend class kmr_callhook;

    kmr_pid() = default;
    kmr_pid(const kmr_pid&) = delete;
    kmr_pid& operator=(const kmr_pid&) = delete;

    // Withdraws a child's record, so that its end reaches no callback.
    void forget_child(int pid);

    std::vector<kmr_pid_child> children_;

    static kmr_pid* inst_;
    static destroyer<kmr_pid> d_;
};
