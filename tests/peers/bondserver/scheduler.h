// Work that a fault holds back: a thread that runs each job at its time, and a tick for the
// resends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace bondserver {

class Scheduler {
  public:
    using Clock = std::chrono::steady_clock;
    using Job = std::function<void()>;

    // `tick` runs every `interval` besides the jobs.
    Scheduler(std::chrono::milliseconds interval, Job tick)
        : interval_(interval), tick_(std::move(tick)), thread_([this] { run(); }) {}
    ~Scheduler() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }

    void at(Clock::time_point when, Job job) {
        {
            std::lock_guard lock(mutex_);
            jobs_.emplace(std::make_pair(when, serial_++), std::move(job));
        }
        changed_.notify_all();
    }

  private:
    void run() {
        std::unique_lock lock(mutex_);
        Clock::time_point nextTick = Clock::now() + interval_;
        while (!stop_) {
            const Clock::time_point due =
                jobs_.empty() ? nextTick : std::min(nextTick, jobs_.begin()->first.first);
            changed_.wait_until(lock, due);
            const Clock::time_point now = Clock::now();
            while (!jobs_.empty() && jobs_.begin()->first.first <= now) {
                Job job = std::move(jobs_.begin()->second);
                jobs_.erase(jobs_.begin());
                lock.unlock();
                job();
                lock.lock();
            }
            if (now >= nextTick) {
                nextTick = now + interval_;
                lock.unlock();
                tick_();
                lock.lock();
            }
        }
    }

    std::chrono::milliseconds interval_;
    Job tick_;
    std::mutex mutex_;
    std::condition_variable changed_;
    // Keyed by time, then by arrival, so that jobs of the same time keep their order.
    std::map<std::pair<Clock::time_point, uint64_t>, Job> jobs_;
    uint64_t serial_ = 0;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace bondserver
