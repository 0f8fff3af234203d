// Preparing the bonding client's process before any event-loop thread exists: detaching into
// the background, the parent that restarts a crashed child, the pid file and the watchdog.
#pragma once

#include <cstdint>
#include <string>

// kStartupGoOn in the process that runs the client; otherwise the process ends with exit code
// result - 1. The supervising parent of "--autorestart" never returns.
int run_supervisor(const std::string& pidFilePath);

constexpr int kPidFileFailed = -1;
constexpr int kPidFileHeld = -2;

// The open descriptor of the locked pid file holding our process id; kPidFileHeld when another
// process holds its lock, kPidFileFailed when it cannot be created, locked or written. The
// descriptor stays open, and the lock held, until the process ends.
int lock_pid_file(const std::string& path);

// Seconds to wait before restarting a child that crashed after running this long: a child is
// restarted no sooner than kRestartIntervalSeconds after its previous start.
constexpr int kRestartIntervalSeconds = 20;
int restart_delay_seconds(int64_t childRunSeconds);
