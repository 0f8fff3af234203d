/*
 * Keeps the list of constructed event-loop threads and judges their progress from the stamps they
 * leave. The EPollThread constructor adds a thread and its destructor removes it; a check holds
 * the mutex throughout, so a listed thread cannot finish its destruction halfway through one. An
 * exception report fails every later check, as nothing clears it.
 */
#include "eventloop/threadcollection.h"

#include <algorithm>
#include <sstream>

#include "base/log.h"
#include "base/utilities.h"
#include "eventloop/epollthread.h"

ThreadCollection& ThreadCollection::instance() {
    static ThreadCollection collection;
    return collection;
}

ThreadCollection::~ThreadCollection() {
    // Each destructor removes its own entry; take the thread out first so that is a no-op.
    for (;;) {
        EPollThread* thread;
        {
            std::lock_guard lock(mutex_);
            if (entries_.empty())
                break;
            thread = entries_.front().thread;
        }
        // Outside the lock, because ~EPollThread() calls remove(), which takes the same mutex and
        // erases the entry; that is what ends this loop. Threads left here must have come from
        // new.
        delete thread;
    }
}

void ThreadCollection::add(EPollThread* thread) {
    try {
        std::lock_guard lock(mutex_);
        entries_.push_back({thread, 0});
    } catch (const std::exception& e) {
        LOG(logging::kError, "Error adding thread to collection: {}", e.what());
    }
}

void ThreadCollection::remove(EPollThread* thread) {
    try {
        std::lock_guard lock(mutex_);
        auto it = std::find_if(entries_.begin(), entries_.end(),
                               [&](const ThreadCollectionEntry& e) { return e.thread == thread; });
        if (it == entries_.end()) {
            LOG(logging::kInfo, "Could not remove thread '{}'", thread->name());
            return;
        }
        entries_.erase(it);
    } catch (const std::exception& e) {
        LOG(logging::kError, "Error removing thread to collection: {}", e.what());
    }
}

uint64_t ThreadCollection::elapsedSince(ThreadCollectionEntry& entry, uint64_t now) {
    const uint64_t stamp = entry.thread->lastResponse();
    if (stamp == 0) {
        if (entry.lastSeen == 0) {
            entry.lastSeen = now;
            return 0;
        }
        // A thread that never stamped is timed from the first look: seen first at 5000000 and
        // again at 7500000, it is 2500000 microseconds late.
        return now - entry.lastSeen;
    }
    // A stamp taken after `now` was read is simply fresh, not 2^64 microseconds old.
    const uint64_t elapsed = entry.lastSeen != 0 && stamp < now ? now - stamp : 0;
    // Until this is set, a thread that has stamped counts as fresh, so its first look yields 0.
    entry.lastSeen = stamp;
    return elapsed;
}

bool ThreadCollection::allAlive() {
    bool failed = exceptionReported_.load();
    try {
        std::lock_guard lock(mutex_);
        const uint64_t now = static_cast<uint64_t>(monotonic_us());
        for (auto& entry : entries_) {
            // Milliseconds to microseconds: the default 2000 allows 2000000, and exactly that much
            // still passes.
            const uint64_t limitUs = static_cast<uint64_t>(entry.thread->watchdogLimitMs()) * 1000;
            if (elapsedSince(entry, now) > limitUs)
                failed = true;
        }
    } catch (const std::exception&) {
        // The answer so far stands.
    }
    return !failed;
}

void ThreadCollection::describe() {
    std::lock_guard lock(mutex_);
    const uint64_t now = static_cast<uint64_t>(monotonic_us());
    for (auto& entry : entries_) {
        std::ostringstream line;
        line << "Thread '" << entry.thread->name()
             << "' Last Response: " << static_cast<float>(elapsedSince(entry, now)) / 1000 << "ms";
        LOG(logging::kInfo, "{}", line.str());
    }
    if (exceptionReported_)
        LOG(logging::kInfo, "Additionally, a thread exception was reported");
}

void ThreadCollection::reportException(EPollThread* thread, const std::exception& exception) {
    LOG(logging::kInfo, "Thread crashed with message: {}", exception.what());
    LOG(logging::kInfo, "Thread name: {}", thread->name());
    exceptionReported_ = true;
}
