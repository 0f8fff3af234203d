// A budget of log lines per second for lines that a peer can provoke at will, so that a flood
// of bad input cannot flood the log (or block on a slow system logger).
#pragma once

#include <ctime>

class log_limiter {
  public:
    static constexpr unsigned kLinesPerSecond = 10;

    // syslog() within the budget; once the budget is back, one line tells how many were left out.
    __attribute__((format(printf, 3, 4))) void log(int priority, const char* format, ...);

  private:
    time_t second_ = 0;
    unsigned used_ = 0;
    unsigned suppressed_ = 0;
};
