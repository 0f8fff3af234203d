/*
 * Makes stop signals work even when the main loop hangs. The handler lets stop_step choose between
 * stopping the loop, counting and killing, then writes a fixed-size record into a pipe, from which
 * a detached thread reads and logs. The pipe and that thread are set up before the handler is
 * registered, so the handler finds the descriptors ready. If the pipe cannot be made, signals
 * still act but are not logged.
 */
#include "process/signalhandler.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <ctime>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "process/mainthread.h"

std::atomic<int> stopCountdown{kStopCountdownStart};

namespace {

enum class SignalAction : int { kNone, kStopped, kCountdown, kKill };

// Written whole by the handler (well below PIPE_BUF, so atomically).
struct SignalReport {
    int signal;
    SignalAction action;
    int countdown;
};

int reportRead = -1;
int reportWrite = -1;

// Time the reporter gets to write the last line and kill, before the handler kills itself.
constexpr time_t kKillGraceSeconds = 1;

const char* signal_name(int signal) {
    switch (signal) {
        case SIGHUP:
            return "SIGHUP";
        case SIGTERM:
            return "SIGTERM";
        case SIGINT:
            return "SIGINT";
        case SIGQUIT:
            return "SIGQUIT";
        default:
            return "signal";
    }
}

bool read_report(SignalReport& report) {
    for (;;) {
        const ssize_t got = read(reportRead, &report, sizeof report);
        if (got == static_cast<ssize_t>(sizeof report))
            return true;
        if (got < 0 && errno == EINTR)
            continue;
        // A short read or end of file gives no usable record. Returning false ends the reporting
        // thread, while the handler goes on acting.
        LOG(logging::kError, "Signal report pipe failed: read {} bytes, errno {}", got, errno);
        return false;
    }
}

void report_signals() {
    logging::set_thread_name("Signals");
    SignalReport report;
    while (read_report(report)) {
        LOG(logging::kInfo, "{} received...", signal_name(report.signal));
        if (report.action == SignalAction::kCountdown) {
            LOG(logging::kInfo, "System is already shutting down! {} more time(s) to kill...",
                report.countdown);
        } else if (report.action == SignalAction::kKill) {
            LOG(logging::kInfo, "sorry for the inconvenience x__X");
            kill(getpid(), SIGKILL);
        }
    }
}

// With the start value 3, the first stop signal stops the loop, the next three find 3, 2 and 1 and
// are counted, and the fifth finds 0 and kills. While no main thread object exists, a stop signal
// changes nothing.
SignalAction stop_step() {
    MainThread* main = mainThreadInstance.load();
    if (main == nullptr)
        return SignalAction::kNone;
    if (!main->stopRequested()) {
        main->stop();
        return SignalAction::kStopped;
    }
    if (stopCountdown.load() <= 0)
        return SignalAction::kKill;
    return SignalAction::kCountdown;
}

void install() {
    int ends[2];
    // Only the write end is non-blocking: a full pipe makes the handler's write fail at once,
    // while the reporter sleeps in its read.
    if (pipe2(ends, O_CLOEXEC) != 0 || fcntl(ends[1], F_SETFL, O_NONBLOCK) != 0) {
        LOG(logging::kError, "Could not create the signal report pipe: errno {}", errno);
    } else {
        reportRead = ends[0];
        reportWrite = ends[1];
        std::thread(report_signals).detach();
    }
    struct sigaction action {};
    action.sa_handler = signal_handler;
    sigemptyset(&action.sa_mask);
    for (const int signal : {SIGTERM, SIGQUIT, SIGINT, SIGHUP})
        sigaction(signal, &action, nullptr);
    // A write to a connection closed by its peer then fails with EPIPE instead of ending the
    // process.
    std::signal(SIGPIPE, SIG_IGN);
}

}  // namespace

void signal_handler(int signal) {
    // The calls below may change errno, which the interrupted code may be about to read.
    const int savedErrno = errno;
    SignalReport report{signal, SignalAction::kNone, 0};
    if (signal != SIGHUP)
        report.action = stop_step();
    // fetch_sub returns the value before the decrement, so the first counted signal reports 3: two
    // more that count and one that kills.
    if (report.action == SignalAction::kCountdown)
        report.countdown = stopCountdown.fetch_sub(1);
    const bool reported =
        reportWrite >= 0 && write(reportWrite, &report, sizeof report) == sizeof report;
    // The kill must not depend on the reporter: it may be missing, or stuck behind a hung
    // thread that holds the logging lock, the very hang this signal is meant to end.
    if (report.action == SignalAction::kKill) {
        if (reported) {
            const timespec grace{kKillGraceSeconds, 0};
            nanosleep(&grace, nullptr);
        }
        kill(getpid(), SIGKILL);
    }
    errno = savedErrno;
}

void install_signal_handlers() {
    static std::once_flag once;
    std::call_once(once, install);
}
