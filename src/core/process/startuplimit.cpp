/*
 * Ends the process when start-up outlasts its limit. The constructor publishes the object and
 * starts a thread that sleeps until finish sets done_ or the limit passes. The static step reaches
 * the current object through an atomic pointer, and the mutex guards done_, the step's text and
 * its start time.
 */
#include "process/startuplimit.h"

#include <unistd.h>

#include <atomic>

#include "base/log.h"

namespace {

std::atomic<StartUpLimit*> running{nullptr};

double seconds(std::chrono::steady_clock::duration duration) {
    return std::chrono::duration<double>(duration).count();
}

}  // namespace

StartUpLimit::StartUpLimit(std::chrono::milliseconds limit) : limit_(limit) {
    running = this;
    thread_ = std::thread([this] { watch(); });
}

StartUpLimit::~StartUpLimit() {
    finish();
}

void StartUpLimit::step(const std::string& what) {
    if (StartUpLimit* limit = running.load())
        limit->setStep(what);
}

void StartUpLimit::setStep(const std::string& what) {
    std::lock_guard lock(mutex_);
    step_ = what;
    stepStart_ = Clock::now();
}

void StartUpLimit::finish() {
    StartUpLimit* self = this;
    running.compare_exchange_strong(self, nullptr);
    {
        std::lock_guard lock(mutex_);
        done_ = true;
    }
    finished_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

void StartUpLimit::watch() {
    std::unique_lock lock(mutex_);
    if (finished_.wait_for(lock, limit_, [this] { return done_; }))
        return;
    // The lock is still held, so the step cannot change while it is logged. With a 120 s limit and
    // a step set at 100 s, the line reports 20.0 s of waiting.
    LOG(logging::kError, "Start-up did not finish within {:.1f} s: waited {:.1f} s for {}",
        seconds(limit_), seconds(Clock::now() - stepStart_), step_);
    // The start-up thread is blocked where it waits: nothing can end it but the process's end.
    _exit(kExitCode);
}
