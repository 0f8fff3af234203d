// An event loop run on the test's own thread that calls `tick` at the end of every pass, as the
// programs' ticks run, and ends when it returns false.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <utility>

#include "eventloop/epollthread.h"

class TickLoop : public EPollThread {
  public:
    static constexpr int kWaitMs = 1;

    explicit TickLoop(std::function<bool()> tick = {})
        : EPollThread("tick", kWaitMs, false), tick(std::move(tick)) {}
    void onIteration() override {
        if (!tick || !tick())
            stop();
    }

    std::function<bool()> tick;
};

// Runs the loop until `work` has run once, from its first tick or as a posted call.
inline void run_once(TickLoop& loop, std::function<void()>& work, bool posted) {
    if (posted)
        ASSERT_TRUE(loop.post(
            [](void* argument) { (*static_cast<std::function<void()>*>(argument))(); }, &work));
    else
        loop.tick = [&work] { return work(), false; };
    loop.run();
}
