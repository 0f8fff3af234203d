// The last log messages of the process, kept for the web interface to show.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"

struct WebLogEntry {
    int verbosity;
    std::string preamble;
    std::string prefix;
    std::string message;
};

class WebLogRing {
  public:
    static constexpr size_t kCapacity = 500;

    // Replaces the oldest entry once the ring is full. Called under the logging lock: it must
    // not log.
    void add(const logging::Message& message);
    // Oldest first.
    std::vector<WebLogEntry> entries() const;

  private:
    mutable std::mutex mutex_;
    std::vector<WebLogEntry> entries_;
    size_t next_ = 0;  // slot of the next entry once the ring is full
};
