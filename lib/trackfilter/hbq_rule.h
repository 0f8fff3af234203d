// One filter rule: a message pattern with a time and a distance limit, and the state of its
// last pass.
#pragma once

#include <cstdint>
#include <string>

#include "trackfilter/trackfilter_export.h"

class hbq_rule {
  public:
    // Within this much of its time limit a message counts as due.
    static constexpr int64_t kSlackUs = 100000;
    // Messages this soon after a pass pass too, without restarting the interval.
    static constexpr int64_t kBurstUs = 500000;

    // Limits: 0 never passes, -1 always passes; time in seconds, distance in odometer units.
    HBQ_EXPORT hbq_rule(const std::string& pattern, int time, int distance, int debug);

    HBQ_EXPORT bool filter_time();
    HBQ_EXPORT bool filter_dist();
    // Stamps a pass: now, and the odometer's distance.
    HBQ_EXPORT void time_dist_reset();
    // Forgets the last pass, so that the next match passes the time test.
    HBQ_EXPORT void reset();
    HBQ_EXPORT void set_limits(int time, int distance);
    HBQ_EXPORT void set_debug(int level);
    HBQ_EXPORT const std::string& pattern() const;
    // "PATTERN=TIME,DISTANCE\n"; byte patterns as "<b5><62>...".
    HBQ_EXPORT std::string getrule() const;
    HBQ_EXPORT void dump() const;

    // The monotonic clock: a wall-clock step must not open or close every rule.
    static int64_t now_us();

  private:
    bool is_bytes() const;
    std::string shown_pattern() const;

    std::string pattern_;
    int time_;
    int distance_;
    int64_t last_us_ = 1000000;
    bool stamped_ = false;  // never passed, or reset: the next match is due
    uint32_t last_odo_ = 0;
    int last_pos_[2] = {0, 1};
    int debug_;
    int id_;
};
