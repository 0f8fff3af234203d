/*
 * Runs a real watchdog beside a loop that stalls or throws, and checks that failed checks lead to
 * SIGKILL only when they come in a row. The surviving case runs in the test process itself, where
 * a kill would end the whole run; the fatal cases run in death test children.
 */
#include "eventloop/watchdogthread.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace {

using namespace std::chrono_literals;

constexpr int kCheckEveryMs = 50;
constexpr int kLimitMs = 50;

// A started loop that can be held up, or made to die of an exception, on demand.
class Patient : public EPollThread {
  public:
    explicit Patient(const char* name) : EPollThread(name, 5, true) {
        setWatchdogLimitMs(kLimitMs);
        start();
    }
    // A loop still held in onIteration() would block this join, so stalled has to be cleared
    // first.
    ~Patient() override {
        stop();
        join();
    }
    void onIteration() override {
        while (stalled)
            std::this_thread::sleep_for(1ms);
        if (crash)
            throw std::runtime_error("lost its footing");
    }
    std::atomic<bool> stalled{false};
    std::atomic<bool> crash{false};
};

TEST(WatchdogThread, ShortStallsResetTheCount) {
    Patient patient("patient");
    WatchdogThread watchdog("Watchdog", kCheckEveryMs, true);
    // Each stall fails two or three checks; counted together they would reach the kill.
    for (int i = 0; i < 3; ++i) {
        // At one check every 50 ms, this pause leaves room for about four good ones to clear the
        // count.
        std::this_thread::sleep_for(200ms);
        patient.stalled = true;
        // The loop turns late about 50 ms into the stall, which leaves some 125 ms of failing
        // checks, short of the five that kill.
        std::this_thread::sleep_for(175ms);
        patient.stalled = false;
    }
    std::this_thread::sleep_for(200ms);
    SUCCEED() << "still alive";
}

[[noreturn]] void watch_until_killed(bool crash) {
    Patient patient("patient");
    WatchdogThread watchdog("Watchdog", kCheckEveryMs, true);
    std::this_thread::sleep_for(100ms);
    (crash ? patient.crash : patient.stalled) = true;
    // Five checks take about 250 ms, so exit code 0 is reached only when no kill came, and that
    // fails the expectation.
    std::this_thread::sleep_for(30s);
    std::exit(0);
}

TEST(WatchdogThreadDeathTest, AStuckOrCrashedLoopKillsTheProcessAfterFiveChecks) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(watch_until_killed(false), ::testing::KilledBySignal(SIGKILL),
                "Watchdog detected an unrecoverable error(.|\\n)*Thread 'patient' Last Response: ");
    EXPECT_EXIT(watch_until_killed(true), ::testing::KilledBySignal(SIGKILL),
                "Thread crashed with message: lost its footing(.|\\n)*"
                "Watchdog detected an unrecoverable error(.|\\n)*"
                "Additionally, a thread exception was reported");
}

}  // namespace
