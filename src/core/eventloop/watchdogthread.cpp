/*
 * Each pass of this loop asks ThreadCollection for a verdict and counts failures in a row, ending
 * the process with SIGKILL at the fifth.
 */
#include "eventloop/watchdogthread.h"

#include <signal.h>
#include <unistd.h>

#include "base/log.h"
#include "eventloop/threadcollection.h"

WatchdogThread::WatchdogThread(std::string name, int waitTimeoutMs, bool start)
    : EPollThread(std::move(name), waitTimeoutMs, start) {
    EPollThread::start();
}

WatchdogThread::~WatchdogThread() {
    // The loop must end here, while the override and its counter still exist.
    stop();
    join();
}

void WatchdogThread::onIteration() {
    auto& threads = ThreadCollection::instance();
    if (threads.allAlive()) {
        consecutiveFailures_ = 0;
        return;
    }
    if (++consecutiveFailures_ < kFailuresBeforeKill)
        return;
    LOG(logging::kError, "Watchdog detected an unrecoverable error");
    threads.describe();
    // Give the report a moment to reach its outputs; nothing runs after the kill.
    sleep(kReportSeconds);
    kill(getpid(), SIGKILL);
}
