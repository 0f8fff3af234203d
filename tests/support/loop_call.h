// Helpers for tests that drive a started event-loop thread: handlers may only be touched on the
// loop's own thread, so the test hands its work to the loop and waits for it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "eventloop/epollthread.h"

// Runs `work` on the loop's thread and returns when it has run.
inline void call_on_loop(EPollThread& thread, std::function<void()> work) {
    struct Call {
        std::function<void()> work;
        std::promise<void> done;
    } call{std::move(work), {}};
    auto finished = call.done.get_future();
    const bool posted = thread.post(
        [](void* argument) {
            auto* c = static_cast<Call*>(argument);
            c->work();
            c->done.set_value();
        },
        &call);
    ASSERT_TRUE(posted) << "loop of " << thread.name() << " takes no calls";
    finished.wait();
}

// Evaluates `condition` on the loop's thread until it holds or `timeout` passes.
inline bool loop_eventually(EPollThread& thread, std::function<bool()> condition,
                            std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        bool holds = false;
        call_on_loop(thread, [&] { holds = condition(); });
        if (holds)
            return true;
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}
