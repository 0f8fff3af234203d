/*
 * Collects log entries in a vector that grows to kCapacity and then overwrites in a circle, with
 * one mutex guarding both writing and copying out.
 */
#include "web/weblogring.h"

void WebLogRing::add(const logging::Message& message) {
    WebLogEntry entry{message.verbosity, message.preamble, message.prefix, message.message};
    std::lock_guard lock(mutex_);
    if (entries_.size() < kCapacity) {
        entries_.push_back(std::move(entry));
        return;
    }
    entries_[next_] = std::move(entry);
    next_ = (next_ + 1) % kCapacity;
}

std::vector<WebLogEntry> WebLogRing::entries() const {
    std::lock_guard lock(mutex_);
    // Until the ring is full next_ stays 0, so this range is everything and the insert adds
    // nothing.
    std::vector<WebLogEntry> ordered(entries_.begin() + static_cast<std::ptrdiff_t>(next_),
                                     entries_.end());
    ordered.insert(ordered.end(), entries_.begin(),
                   entries_.begin() + static_cast<std::ptrdiff_t>(next_));
    return ordered;
}
