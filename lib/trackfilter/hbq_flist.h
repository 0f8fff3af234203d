// The rule store: rules per (chain, profile), the current profile of every chain, and the pass
// decision for a message.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "trackfilter/hbq_rule.h"
#include "trackfilter/trackfilter_export.h"

class hbq_flist {
  public:
    using key = std::pair<std::string, int>;

    // "CHAIN[:PROFILE];PATTERN=TIME,DISTANCE;..."; returns how many of its rules have a
    // distance limit above 0.
    HBQ_EXPORT int add_filter(const std::string& line);
    // "PATTERN=TIME,DISTANCE": a pattern already in (chain, profile) takes the new limits.
    HBQ_EXPORT int add_rule(const std::string& chain, int profile, const std::string& piece);
    // True when the message passes the first matching rule of the chain's current profile, or
    // matches none.
    HBQ_EXPORT bool filter(const char* data, size_t length, const std::string& chain);
    HBQ_EXPORT void modify(const std::string& chain, const std::string& pattern, int time,
                           int distance, int profile);
    // selector: "current", "all", or a profile number (negative: every profile).
    HBQ_EXPORT void reset(const std::string& chain, const std::string& selector);
    HBQ_EXPORT void set_profile(const std::string& chain, int profile);
    HBQ_EXPORT int get_profile(const std::string& chain);
    // Empty chain: every chain; negative profile: every profile.
    HBQ_EXPORT std::string getrules(const std::string& chain, int profile) const;
    HBQ_EXPORT std::string get_profiles() const;
    HBQ_EXPORT void dump() const;
    HBQ_EXPORT void debug(int level);
    // Removes every chain and rule; the current profiles stay.
    HBQ_EXPORT void clear();

  private:
    std::map<key, std::vector<hbq_rule>> rules_;
    std::map<std::string, int> profiles_;
    int debug_ = 0;
};
