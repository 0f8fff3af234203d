// The event loop of a device daemon: select() over the registered descriptors, a 250 ms alarm
// that drives the tick timers, and signals that end the loop.
#pragma once

#include <atomic>

#include "framework/destroyer.h"
#include "framework/kmr_bridge.h"
#include "framework/kmr_export.h"
#include "framework/kmr_fd.h"
#include "framework/kmr_timer.h"

// Cleared by SIGHUP; the event loop ends when it is false.
extern KMR_EXPORT std::atomic<bool> running;

class kmr_daemon {
  public:
    // The result of eventloop after SIGINT or SIGTERM when the daemon asked to stay.
    static constexpr int kTerminated = 15;

    // Created on first use: the internal pipe, the tick callback and the signal handlers. Throws
    // std::runtime_error when the pipe cannot be created.
    KMR_EXPORT static kmr_daemon* instance();

    // Runs until SIGHUP (returns 0) or SIGINT/SIGTERM (returns kTerminated when stay is true,
    // else ends the process with exit status 1). May be called again after it returned, or from
    // a callback: the interval timer runs until the outermost loop returns.
    KMR_EXPORT int eventloop(bool stay);

    kmr_fd fd;
    kmr_timer timer;

  private:
    friend class destroyer<kmr_daemon>;
    class loop_scope;

    kmr_daemon();
    ~kmr_daemon();
    kmr_daemon(const kmr_daemon&) = delete;
    kmr_daemon& operator=(const kmr_daemon&) = delete;

    void install_handlers();
    void start_timer();
    void stop_timer();
    void tick_handler(int fd, void*);

    static void sigalarm(int);
    static void sigterm(int);
    static void sighup(int);
    static void sigchld(int);

    std::atomic<bool> tick_pending_{false};
    std::atomic<bool> terminate_{false};
    std::atomic<bool> child_pending_{false};
    // Loops running on the stack, the innermost one included.
    int loop_depth_ = 0;

    // Null again once the instance is destroyed, so late signals do not reach it.
    static std::atomic<kmr_daemon*> inst_;
    static destroyer<kmr_daemon> d_;
};

KMR_EXPORT kmr_daemon* kmr();
