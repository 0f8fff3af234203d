/*
 * Writes messages and errors to stderr and a progress line to stdout. error and systemError end
 * the process through exit, so handlers registered with atexit still run. The progress display
 * remembers its last printed step in iLastPercentage.
 */
#include "log.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "options.h"

int logLevel = 1;
int iLastPercentage = -1;

namespace {

void writeSystemMessage(const char* prefix, const char* format, va_list args) {
    // errno is saved first because the output calls below may change it before its text is
    // printed.
    int savedErrno = errno;
    std::fputs(prefix, stderr);
    std::vfprintf(stderr, format, args);
    if (savedErrno != 0)
        std::fprintf(stderr, " (%s)", std::strerror(savedErrno));
    std::fputs("\n", stderr);
}

}  // namespace

void logMsg(int level, const char* format, ...) {
    if (logLevel < level)
        return;
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputs("\n", stderr);
}

void error(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::fputs("*** Error: ", stderr);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputs("\n", stderr);
    std::exit(1);
}

void systemError(const char* format, ...) {
    va_list args;
    va_start(args, format);
    writeSystemMessage("*** Error: ", format, args);
    va_end(args);
    std::exit(1);
}

void systemLog(const char* format, ...) {
    va_list args;
    va_start(args, format);
    writeSystemMessage("", format, args);
    va_end(args);
}

void PrintProgress(int percentage, int divisor, const char* label, ...) {
    if (cSilent)
        return;
    // A step is printed when it differs from the last one: with divisor 5, 10 to 14 percent all
    // give 2 and print once. divisor must not be 0.
    int shown = percentage / divisor;
    if (shown == iLastPercentage)
        return;
    iLastPercentage = shown;
    va_list args;
    va_start(args, label);
    std::vprintf(label, args);
    va_end(args);
    std::printf("% 3i%%          \r", percentage);
    if (cProgressInNewLine)
        std::fputs("\n", stdout);
    std::fflush(stdout);
}

int percentOf(uint64_t done, uint64_t total) {
    // Multiplying before dividing keeps the fraction: 1 of 3 gives 33, not 0.
    return static_cast<int>(done * 100 / (total == 0 ? 1 : total));
}
