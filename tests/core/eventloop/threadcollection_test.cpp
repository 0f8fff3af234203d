/*
 * Checks how the process-wide collection of loop threads judges liveness: a loop is late once its
 * last response is older than its watchdog limit, and an exception that ended a loop fails the
 * check from then on. The tests share one ThreadCollection, so a late thread must be destroyed,
 * and so leave it, before another test can expect allAlive() to hold. The crash case runs in the
 * child process of a death test because its failure outlasts the thread that caused it.
 */
#include "eventloop/threadcollection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "eventloop/epollthread.h"
#include "log_capture.h"
#include "wait_until.h"

namespace {

using namespace std::chrono_literals;

constexpr int kLimitMs = 50;
constexpr auto kLate = 150ms;

// A started loop whose passes can be held up on demand.
class StallableThread : public EPollThread {
  public:
    explicit StallableThread(const char* name) : EPollThread(name, 5, true) {
        setWatchdogLimitMs(kLimitMs);
        start();
    }
    // Joining here rather than in a base destructor keeps the loop thread from calling
    // onIteration() or reading stalled once this part of the object is gone. stalled must be false
    // by then, or the join never returns.
    ~StallableThread() override {
        stop();
        join();
    }
    void onIteration() override {
        while (stalled)
            std::this_thread::sleep_for(1ms);
    }
    std::atomic<bool> stalled{false};
};

// Zero means that no pass has stamped yet. Waiting it out makes a later stall count from a real
// stamp.
void wait_until_stamped(const EPollThread& thread) {
    while (thread.lastResponse() == 0)
        std::this_thread::sleep_for(1ms);
}

TEST(ThreadCollection, ALoopThatStopsStampingIsLateUntilItResumes) {
    auto& collection = ThreadCollection::instance();
    EXPECT_TRUE(collection.allAlive());
    StallableThread worker("worker");
    wait_until_stamped(worker);
    EXPECT_TRUE(collection.allAlive());  // the first look never fails
    worker.stalled = true;
    std::this_thread::sleep_for(kLate);
    EXPECT_FALSE(collection.allAlive());
    LogCapture log;
    collection.describe();
    EXPECT_TRUE(log.contains("Thread 'worker' Last Response: ")) << log.lines().front();
    worker.stalled = false;
    // A busy machine may take a while to schedule the worker again.
    EXPECT_TRUE(wait_until([&] { return collection.allAlive(); }));
}

TEST(ThreadCollection, ALoopThatNeverRanIsJudgedFromTheFirstLook) {
    auto& collection = ThreadCollection::instance();
    EPollThread idle("idle", 5, false);
    idle.setWatchdogLimitMs(kLimitMs);
    // With no stamp to go by, this look starts the clock, so the one 150 ms later exceeds the 50
    // ms limit.
    EXPECT_TRUE(collection.allAlive());
    std::this_thread::sleep_for(kLate);
    EXPECT_FALSE(collection.allAlive());
}

TEST(ThreadCollection, RemovingAnUnregisteredThreadOnlyLogs) {
    LogCapture log;
    {
        EPollThread thread("twice", 5, false);
        ThreadCollection::instance().remove(&thread);
        EXPECT_FALSE(log.contains("Could not remove thread"));
    }  // the destructor removes it again
    EXPECT_TRUE(log.contains("Could not remove thread"));
}

struct Crashing : EPollThread {
    Crashing() : EPollThread("crashing", 5, false) {}
    void onIteration() override { throw std::runtime_error("boom"); }
    void onStop() override { stopHookRan = true; }
    bool stopHookRan = false;
};

// Exits 0 when the exception ended the loop without its stop hook and failed the check.
[[noreturn]] void crash_a_loop_and_check() {
    bool stopHookRan, endedInOrder;
    {
        Crashing crashing;
        endedInOrder = crashing.run();  // returns false instead of propagating
        stopHookRan = crashing.stopHookRan;
    }
    // The crashed thread has already been destroyed, so only the remembered exception can fail
    // this check.
    const bool alive = ThreadCollection::instance().allAlive();
    ThreadCollection::instance().describe();
    std::exit(!alive && !stopHookRan && !endedInOrder ? 0 : 1);
}

TEST(ThreadCollectionDeathTest, AnExceptionEndsTheLoopAndFailsEveryLaterCheck) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(crash_a_loop_and_check(), ::testing::ExitedWithCode(0),
                "Thread crashed with message: boom(.|\\n)*Thread name: crashing(.|\\n)*"
                "Additionally, a thread exception was reported");
}

}  // namespace
