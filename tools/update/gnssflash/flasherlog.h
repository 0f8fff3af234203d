// Log lines, clock and sleeps of the receiver flasher.
#pragma once

#include <cstdint>

// Levels of logMessage.
enum LogLevel : int {
    kLogError = 0,
    kLogWarning = 1,
    kLogResult = 2,
    kLogStep = 3,
    kLogDetail = 4,
    kLogDebug = 5,
};

// Verbosity 0 writes levels up to 4, any other value up to 5.
void setLogVerbosity(int verbosity);
int logVerbosity();

// One line: seconds since the first call, the level's prefix, the message and CR LF. Errors go to
// standard error, everything else to standard output.
void logMessage(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Milliseconds of a monotonic clock, so that a clock step cannot move a deadline; compare with
// deadlineReached, which survives the 32-bit wrap.
uint32_t nowMilliseconds();
inline bool deadlineReached(uint32_t now, uint32_t deadline) {
    return static_cast<int32_t>(now - deadline) >= 0;
}
void sleepMilliseconds(uint32_t count);
