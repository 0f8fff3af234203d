// Checks once per pass that every event-loop thread is still making progress, and kills the
// process after the fifth failing check in a row, so a supervising parent can restart it.
#pragma once

#include <string>

#include "eventloop/epollthread.h"

class WatchdogThread final : public EPollThread {
  public:
    static constexpr int kFailuresBeforeKill = 5;
    static constexpr int kReportSeconds = 1;

    // Normally ("Watchdog", 1000, true): with nothing to wait for, each pass is one wait long.
    WatchdogThread(std::string name, int waitTimeoutMs, bool start);
    ~WatchdogThread() override;

    void onIteration() override;

  private:
    int consecutiveFailures_ = 0;
};
