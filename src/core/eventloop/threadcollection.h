// The process-wide list of event-loop threads with the stamps the watchdog judges them by.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <vector>

class EPollThread;

struct ThreadCollectionEntry {
    EPollThread* thread;
    // The thread's stamp when the watchdog last looked, or the time of its first look at a
    // thread that had not stamped yet.
    uint64_t lastSeen;
};

class ThreadCollection {
  public:
    static ThreadCollection& instance();

    void add(EPollThread* thread);
    void remove(EPollThread* thread);
    // False when a thread is later than its watchdog limit or a loop died of an exception.
    bool allAlive();
    // Logs every thread's time since its last response.
    void describe();
    void reportException(EPollThread* thread, const std::exception& exception);

    // At exit: destroys the threads still registered, so their loops end before the process.
    ~ThreadCollection();

  private:
    ThreadCollection() = default;
    // Elapsed microseconds of one entry for a check at `now`; updates its last-seen stamp.
    static uint64_t elapsedSince(ThreadCollectionEntry& entry, uint64_t now);

    std::atomic<bool> exceptionReported_{false};
    std::mutex mutex_;
    std::vector<ThreadCollectionEntry> entries_;
};
