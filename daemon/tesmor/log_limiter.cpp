/*
 * Passes printf-style messages to syslog, up to kLinesPerSecond within one clock second, and
 * counts the rest; the first call in a different second reports that count.
 */
#include "tesmor/log_limiter.h"

#include <sys/time.h>
#include <syslog.h>

#include <cstdarg>

void log_limiter::log(int priority, const char* format, ...) {
    timeval now;
    gettimeofday(&now, nullptr);
    if (now.tv_sec != second_) {
        second_ = now.tv_sec;
        used_ = 0;
        if (suppressed_ > 0)
            syslog(LOG_WARNING, "TESMOR: %u similar log lines left out", suppressed_);
        suppressed_ = 0;
    }
    // Suppressed lines are only counted; their text is lost.
    if (used_ >= kLinesPerSecond) {
        ++suppressed_;
        return;
    }
    ++used_;
    va_list args;
    va_start(args, format);
    vsyslog(priority, format, args);
    va_end(args);
}
