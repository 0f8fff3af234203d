/*
 * Answers clock_gettime for the whole process: the next definition in the search order supplies
 * the real time, and an atomic nanosecond offset is then added, one for CLOCK_MONOTONIC and one
 * for CLOCK_REALTIME. The two test functions add to these offsets, so time keeps running between
 * calls. Failed calls and other clocks pass through unshifted.
 */
#include "fake_clock.h"

#include <dlfcn.h>
#include <time.h>

#include <atomic>
#include <cstdint>

namespace {

constexpr int64_t kNsPerSecond = 1000000000;

std::atomic<int64_t> monotonic_offset_ns{0};
std::atomic<int64_t> wall_offset_ns{0};

// Goes through one nanosecond total so that carries need no extra step: 1.9 s shifted by 0.3 s
// becomes 2 s and 200000000 ns.
void shift(timespec* ts, int64_t offset_ns) {
    const int64_t ns = static_cast<int64_t>(ts->tv_sec) * kNsPerSecond + ts->tv_nsec + offset_ns;
    ts->tv_sec = static_cast<time_t>(ns / kNsPerSecond);
    ts->tv_nsec = static_cast<long>(ns % kNsPerSecond);
}

}  // namespace

extern "C" int clock_gettime(clockid_t clock, timespec* ts) {
    using clock_fn = int (*)(clockid_t, timespec*);
    static const auto real = reinterpret_cast<clock_fn>(dlsym(RTLD_NEXT, "clock_gettime"));
    const int result = real(clock, ts);
    if (result == 0 && clock == CLOCK_MONOTONIC)
        shift(ts, monotonic_offset_ns);
    else if (result == 0 && clock == CLOCK_REALTIME)
        shift(ts, wall_offset_ns);
    return result;
}

void advance_monotonic(double seconds) {
    monotonic_offset_ns += static_cast<int64_t>(seconds * kNsPerSecond);
}

void step_wall_clock(double seconds) {
    wall_offset_ns += static_cast<int64_t>(seconds * kNsPerSecond);
}
