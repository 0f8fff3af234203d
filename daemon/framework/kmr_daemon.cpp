/*
 * Runs the select() loop and turns signals into work done inside it. The handlers only set flags,
 * count a tick or write one byte to the internal pipe; eventloop() acts on the flags between
 * callbacks, where ordinary code may run. An alarm travels from sigalarm() through the pipe and
 * fd.poll() to tick_handler(), which walks the timers. The handlers reach the single instance
 * through inst_, and do nothing with it while that is null.
 */
#include "framework/kmr_daemon.h"

#include <fcntl.h>
#include <sys/time.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <stdexcept>

#include "framework/kmr_pid.h"

std::atomic<bool> running{true};

std::atomic<kmr_daemon*> kmr_daemon::inst_{nullptr};
destroyer<kmr_daemon> kmr_daemon::d_;

namespace {

constexpr long kTickMicroseconds = 250000;

}  // namespace

kmr_daemon* kmr_daemon::instance() {
    if (inst_ == nullptr) {
        auto* created = new kmr_daemon;
        inst_ = created;
        d_.set(created);
    }
    return inst_;
}

kmr_daemon* kmr() {
    return kmr_daemon::instance();
}

kmr_daemon::kmr_daemon() {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        syslog(LOG_ERR, "Failed to create internal pipe: %m\n");
        throw std::runtime_error("Failed to create internal pipe");
    }
    fd.pipe_read_ = ends[0];
    fd.pipe_write_ = ends[1];
    // The read end is watched like any other descriptor, so ticks take their turn among the other
    // callbacks.
    fd.add_fd(fd.pipe_read_, KMRF<kmr_daemon, &kmr_daemon::tick_handler>, nullptr, this);
    install_handlers();
}

kmr_daemon::~kmr_daemon() {
    // Order matters: alarms stop and inst_ becomes null before the pipe is closed, so a late
    // handler cannot write to a closed or reused descriptor.
    stop_timer();
    inst_ = nullptr;
    fd.remove_fd(fd.pipe_read_);
    close(fd.pipe_read_);
    close(fd.pipe_write_);
}

// No SA_RESTART: a signal ends the select() wait so the loop sees its flag at once.
void kmr_daemon::install_handlers() {
    // Writing to a peer that has gone then fails with EPIPE instead of ending the process.
    signal(SIGPIPE, SIG_IGN);
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    // Blocked while a handler runs, so the handlers below do not interrupt one another.
    for (int s : {SIGHUP, SIGINT, SIGTERM, SIGCHLD, SIGALRM, SIGUSR1, SIGUSR2})
        sigaddset(&action.sa_mask, s);
    action.sa_flags = 0;
    const struct {
        int signal;
        void (*handler)(int);
    } handlers[] = {{SIGALRM, sigalarm},
                    {SIGINT, sigterm},
                    {SIGTERM, sigterm},
                    {SIGHUP, sighup},
                    {SIGCHLD, sigchld}};
    for (const auto& h : handlers) {
        action.sa_handler = h.handler;
        sigaction(h.signal, &action, nullptr);
    }
}

void kmr_daemon::start_timer() {
    const itimerval interval{{0, kTickMicroseconds}, {0, kTickMicroseconds}};
    setitimer(ITIMER_REAL, &interval, nullptr);
}

void kmr_daemon::stop_timer() {
    const itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
}

// Only the outermost loop starts and stops the interval timer: a loop nested in a callback
// returns into a loop that still needs its ticks.
class kmr_daemon::loop_scope {
  public:
    explicit loop_scope(kmr_daemon& daemon) : daemon_(daemon) {
        // Depth 0 to 1 starts the timer; a nested loop goes from 1 to 2 and back without touching
        // it.
        if (daemon_.loop_depth_++ == 0)
            daemon_.start_timer();
    }
    ~loop_scope() {
        if (--daemon_.loop_depth_ == 0)
            daemon_.stop_timer();
    }
    loop_scope(const loop_scope&) = delete;
    loop_scope& operator=(const loop_scope&) = delete;

  private:
    kmr_daemon& daemon_;
};

int kmr_daemon::eventloop(bool stay) {
    // Set again so that the loop can be entered after a SIGHUP ended an earlier one.
    running = true;
    const loop_scope scope(*this);
    while (running) {
        fd.poll();
        // Taking the flag consumes it, so with stay only the innermost loop returns, whereas a
        // cleared running also ends the loops around it. A signal that lands just before select()
        // is noticed at the next tick, about 250 ms later at most.
        if (terminate_.exchange(false)) {
            if (!stay)
                exit(1);
            return kTerminated;
        }
        if (child_pending_.exchange(false))
            kmr_pid::instance()->reap_children(0);
    }
    return 0;
}

void kmr_daemon::tick_handler(int pipe_fd, void*) {
    char byte;
    kmr_fd::fd_read(pipe_fd, &byte, 1);
    // Cleared after the read but before the walk: an alarm during the walk can queue the next
    // byte, and the pipe still holds no more than one.
    tick_pending_ = false;
    timer.timer_tick_handler(pipe_fd);
}

// At most one byte waits in the pipe: several alarms during a long callback advance the count by
// several ticks but cause one walk.
void kmr_daemon::sigalarm(int) {
    kmr_daemon* self = inst_;
    if (self == nullptr)
        return;
    self->timer.tick();
    if (!self->tick_pending_.exchange(true)) {
        // The interrupted code may be about to look at errno, which write() can change.
        const int saved = errno;
        const char zero = 0;
        if (write(self->fd.pipe_write_, &zero, 1) < 0)
            self->tick_pending_ = false;
        errno = saved;
    }
}

void kmr_daemon::sigterm(int) {
    if (kmr_daemon* self = inst_)
        self->terminate_ = true;
}

void kmr_daemon::sighup(int) {
    running = false;
}

void kmr_daemon::sigchld(int) {
    if (kmr_daemon* self = inst_)
        self->child_pending_ = true;
}
