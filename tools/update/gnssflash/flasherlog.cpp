/*
 * Formats each message into a fixed buffer and writes it out at once, stamped with the time since
 * the first message. The clock and sleep helpers share the same 32-bit millisecond count, which
 * wraps after about 49.7 days.
 */
#include "flasherlog.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

constexpr size_t kLineBytes = 1024;
constexpr char kLineEnd[] = "\r\n";

int verbosity = 0;
bool started = false;
uint32_t logStart = 0;

const char* levelPrefix(int level) {
    switch (level) {
        case kLogError:
            return "ERROR: ";
        case kLogWarning:
            return "WARNING: ";
        case kLogResult:
        case kLogDetail:
            return "";
        case kLogStep:
            return " ";
        default:
            return "  - ";
    }
}

}  // namespace

void setLogVerbosity(int value) {
    verbosity = value;
}

int logVerbosity() {
    return verbosity;
}

void logMessage(int level, const char* format, ...) {
    const uint32_t now = nowMilliseconds();
    // Set before the level filter, so even a suppressed first message starts the clock.
    if (!started) {
        started = true;
        logStart = now;
    }
    if (level > (verbosity != 0 ? kLogDebug : kLogDetail))
        return;
    char line[kLineBytes];
    // The line end takes 3 bytes with its zero, so room is 1024 - 3 + 1 = 1022: at most 1021
    // characters, then CR, LF and the zero fill the buffer exactly.
    const size_t room = sizeof(line) - sizeof(kLineEnd) + 1;
    int used = snprintf(line, room, "%5.1f %s", (now - logStart) / 1000.0, levelPrefix(level));
    va_list arguments;
    va_start(arguments, format);
    if (used >= 0 && static_cast<size_t>(used) < room)
        vsnprintf(line + used, room - used, format, arguments);
    va_end(arguments);
    // Text beyond the line buffer is cut; the line end is always written.
    std::strcat(line, kLineEnd);
    std::FILE* out = level == kLogError ? stderr : stdout;
    std::fputs(line, out);
    std::fflush(out);
}

uint32_t nowMilliseconds() {
    timespec now{};
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0)
        return 0;
    return static_cast<uint32_t>(static_cast<uint64_t>(now.tv_sec) * 1000u +
                                 static_cast<uint64_t>(now.tv_nsec) / 1000000u);
}

void sleepMilliseconds(uint32_t count) {
    timespec wait{static_cast<time_t>(count / 1000), static_cast<long>(count % 1000) * 1000000L};
    // An interrupted nanosleep stores the remaining time in wait, so the next round sleeps only
    // the rest.
    while (nanosleep(&wait, &wait) != 0) {
    }
}
