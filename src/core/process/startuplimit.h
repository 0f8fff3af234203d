// Start-up runs on the main loop's thread before the loop, where nothing judges it, and may block
// on what it reads and looks up: a command file on a hung mount or a pipe nobody writes, a name
// server that never answers. This limit ends such a start-up: each step says what it waits for,
// and when the limit passes before start-up has finished, the process logs the step it waited
// for and for how long and ends with exit code 1.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

class StartUpLimit {
  public:
    static constexpr int kDefaultSeconds = 120;
    static constexpr int kExitCode = 1;

    // Watches from now on; one per process at a time.
    explicit StartUpLimit(std::chrono::milliseconds limit);
    ~StartUpLimit();
    StartUpLimit(const StartUpLimit&) = delete;
    StartUpLimit& operator=(const StartUpLimit&) = delete;

    // On the start-up thread: what start-up waits for from now on. Does nothing while no limit
    // watches.
    static void step(const std::string& what);
    // Start-up is over; the watch ends.
    void finish();

  private:
    using Clock = std::chrono::steady_clock;

    void watch();
    void setStep(const std::string& what);

    const std::chrono::milliseconds limit_;
    std::mutex mutex_;
    std::condition_variable finished_;
    bool done_ = false;
    std::string step_ = "the start of the process";
    Clock::time_point stepStart_ = Clock::now();
    std::thread thread_;
};
