// An event loop run on the test's own thread that calls `tick` at the end of every pass, as the
// programs' ticks run, and ends when it returns false.
#pragma once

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

// Runs `work` as a call posted to the loop.
inline bool post_call(EPollThread& loop, std::function<void()>& work) {
    return loop.post([](void* argument) { (*static_cast<std::function<void()>*>(argument))(); },
                     &work);
}
