// Signals of the bonding client: the first of SIGTERM, SIGINT and SIGQUIT stops the main loop,
// the next ones count down and the one after them kills the process; SIGHUP is only logged and
// SIGPIPE is ignored. The handler itself only changes lock-free state and hands a record to a
// reporting thread, which writes the log lines: a handler that logged could block forever on a
// lock held by the thread it interrupted. The reporter keeps working while the main loop hangs
// or after it has ended, which is when the countdown matters.
#pragma once

#include <atomic>

constexpr int kStopCountdownStart = 3;

// Further stop signals that are only counted before the process kills itself; never reset.
extern std::atomic<int> stopCountdown;

void signal_handler(int signal);
// Installs the handlers and starts the reporting thread; once per process.
void install_signal_handlers();
