// One kind of fault that may repeat many times in a row: it is reported once when it starts, and
// again only after it has cleared, so a flood of bad input cannot flood the log.
#pragma once

namespace vxg {

class fault_episode {
  public:
    // Counts one occurrence; true for the first of an episode, which the caller reports.
    bool occur() { return ++count_ == 1; }
    // The fault has cleared: the next occurrence starts a new episode.
    void clear() { count_ = 0; }
    bool active() const { return count_ > 0; }

  private:
    unsigned count_ = 0;
};

}  // namespace vxg
