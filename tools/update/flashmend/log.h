// Messages, errors and the one-line progress display. Errors end the process with status 1.
#pragma once

#include <cstdint>

extern int logLevel;
extern int iLastPercentage;

void logMsg(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
[[noreturn]] void error(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Adds the text of errno, when it is set, in parentheses.
[[noreturn]] void systemError(const char* format, ...) __attribute__((format(printf, 1, 2)));
void systemLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
void PrintProgress(int percentage, int divisor, const char* label, ...)
    __attribute__((format(printf, 3, 4)));

// The share of `done` in `total` in percent, a total of 0 counting as 1.
int percentOf(uint64_t done, uint64_t total);
