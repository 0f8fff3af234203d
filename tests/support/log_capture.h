// Collects log messages for the lifetime of the object so tests can assert on them.
#pragma once

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"

// Registers a callback under its own name on construction and removes it by that name on
// destruction. In between, each message's text is appended to one list, which the readers copy or
// search under the same mutex.
class LogCapture {
  public:
    explicit LogCapture(int verbosity = logging::kMaxVerbosity)
        : name_("capture-" + std::to_string(next_id_++)) {
        // The callback keeps `this`, so the object must stay in place until the destructor has
        // removed it.
        logging::add_callback(name_, verbosity, [this](const logging::Message& m) {
            std::lock_guard lock(mutex_);
            lines_.push_back(m.message);
        });
    }
    ~LogCapture() { logging::remove_callback(name_); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }

    // True when some message contains the text.
    bool contains(const std::string& text) const {
        std::lock_guard lock(mutex_);
        return std::any_of(lines_.begin(), lines_.end(),
                           [&](const std::string& l) { return l.find(text) != std::string::npos; });
    }

    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }

  private:
    // Gives captures alive together different names, such as capture-0 and capture-1.
    static inline std::atomic<int> next_id_{0};
    std::string name_;
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};
