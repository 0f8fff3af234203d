/*
 * Decides whether a message that matched the pattern is due, by time or by distance since the last
 * recorded pass. Both tests share one record, so a pass that stamps it restarts both measurements.
 * The other methods change limits or render the rule for listings and syslog.
 */
#include "trackfilter/hbq_rule.h"

#include <syslog.h>
#include <time.h>

#include <cinttypes>
#include <cstdio>

#include "trackfilter/hbq_api.h"
#include "trackfilter/hbq_odo.h"

namespace {

constexpr int64_t kUsPerSecond = 1000000;
constexpr int64_t kDumpSecondsModulo = 3600;
constexpr unsigned char kUbxSync = 0xb5;

}  // namespace

int64_t hbq_rule::now_us() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Widened before multiplying, so the product is computed in 64 bits whatever the size of
    // time_t.
    return static_cast<int64_t>(now.tv_sec) * kUsPerSecond + now.tv_nsec / 1000;
}

hbq_rule::hbq_rule(const std::string& pattern, int time, int distance, int debug)
    : pattern_(pattern), time_(time), distance_(distance), debug_(debug), id_(cid++) {}

bool hbq_rule::filter_time() {
    // The limits 0 and -1 return before the record is touched, so an always-passing rule does not
    // restart the distance measurement.
    if (time_ == 0)
        return false;
    if (time_ == -1)
        return true;
    if (stamped_) {
        const int64_t elapsed = now_us() - last_us_;
        // With a limit of 5 s the rule is due again from 4.9 s. A message 0.3 s after the pass
        // goes through as part of the burst, one at 2 s is refused.
        if (elapsed < static_cast<int64_t>(time_) * kUsPerSecond - kSlackUs)
            return elapsed < kBurstUs;
    }
    time_dist_reset();
    return true;
}

bool hbq_rule::filter_dist() {
    if (distance_ == 0)
        return false;
    if (distance_ == -1)
        return true;
    // Modulo 2^32, read as signed: an odometer that wraps or is set back does not overflow.
    const auto travelled = static_cast<int32_t>(hbq_odo::get_distance() - last_odo_);
    // The limit must be exceeded, not just reached. With limit 100, a last reading of 4294967290
    // and a new one of 100, travelled is 106 and the message passes.
    if (travelled <= distance_)
        return false;
    time_dist_reset();
    return true;
}

void hbq_rule::time_dist_reset() {
    last_us_ = now_us();
    stamped_ = true;
    last_odo_ = hbq_odo::get_distance();
}

void hbq_rule::reset() {
    last_pos_[0] = last_pos_[1] = 0;
    last_us_ = 0;
    // This flag is what makes the next match due. last_odo_ stays, so distance is still counted
    // from the last pass.
    stamped_ = false;
}

void hbq_rule::set_limits(int time, int distance) {
    // The record is left alone: new limits are measured from the last pass.
    time_ = time;
    distance_ = distance;
}

void hbq_rule::set_debug(int level) {
    debug_ = level;
}

const std::string& hbq_rule::pattern() const {
    return pattern_;
}

bool hbq_rule::is_bytes() const {
    // The cast matters where char is signed, since the byte would otherwise compare as a negative
    // number.
    return !pattern_.empty() && static_cast<unsigned char>(pattern_[0]) == kUbxSync;
}

std::string hbq_rule::shown_pattern() const {
    if (!is_bytes())
        return pattern_;
    std::string shown;
    char byte[8];
    for (const char c : pattern_) {
        snprintf(byte, sizeof byte, "<%x>", static_cast<unsigned char>(c));
        shown += byte;
    }
    return shown;
}

std::string hbq_rule::getrule() const {
    return shown_pattern() + "=" + std::to_string(time_) + "," + std::to_string(distance_) + "\n";
}

void hbq_rule::dump() const {
    const std::string shown =
        is_bytes() ? "(l=" + std::to_string(pattern_.size()) + ") " + shown_pattern() : pattern_;
    syslog(LOG_DEBUG, "  %s = %d, %u; last pos = (%d, %d), last time = %" PRId64 ".%" PRId64,
           shown.c_str(), time_, static_cast<unsigned>(distance_), last_pos_[0], last_pos_[1],
           last_us_ / kUsPerSecond % kDumpSecondsModulo, last_us_ % kUsPerSecond);
}
