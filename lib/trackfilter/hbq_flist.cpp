/*
 * Keeps a list of rules for each chain and profile and decides with it whether a message passes.
 * Configuration lines are split at ";", then ":", "=" and ",", and new rules are appended in the
 * order given. filter() tries them in that order, so an early broad pattern hides a later narrow
 * one. The chain's current profile picks the list that filter() uses, while modify() is told the
 * profile by its caller.
 */
#include "trackfilter/hbq_flist.h"

#include <syslog.h>

#include <algorithm>

#include "trackfilter/hbq_text.h"
#include "trackfilter/hbq_ubx.h"

namespace {

// Rule patterns may name UBX messages instead of giving their bytes.
std::string rule_pattern(const std::string& text) {
    // add_rule() and modify() both convert here, so a rule added by its UBX name is found again by
    // that name.
    return text.compare(0, 3, "UBX") == 0 ? dubx()->ubx_to_str(text) : text;
}

// Used for whole lines and for single pieces: "A;#X=1,0;Y=2,0" adds only the rule for Y.
bool starts_rule(const std::string& text) {
    return !text.empty() && text[0] != '#';
}

}  // namespace

int hbq_flist::add_filter(const std::string& line) {
    if (!starts_rule(line))
        return 0;
    std::vector<std::string> pieces;
    tokenize(line, pieces, ";");
    if (pieces.size() < 2)
        return 0;
    std::vector<std::string> head;
    tokenize(pieces[0], head, ":");
    // Stays in use only when the split gives no word at all, as for ":".
    std::string chain = pieces[0];
    int profile = 0;
    if (head.size() >= 2) {
        chain = head[0];
        // "A:2" selects profile 2, while "A:-1" and "A:x" both end up as 0. Negative profiles must
        // not be stored, because set_profile() refuses them and getrules() reads them as every
        // profile.
        profile = std::max(0, strton(head[1], std::dec));
    } else if (head.size() == 1) {
        chain = head[0];
    }
    int with_distance = 0;
    for (size_t i = 1; i < pieces.size(); ++i)
        with_distance += add_rule(chain, profile, pieces[i]);
    return with_distance;
}

int hbq_flist::add_rule(const std::string& chain, int profile, const std::string& piece) {
    if (!starts_rule(piece))
        return 0;
    std::vector<std::string> parts;
    tokenize(piece, parts, "=");
    if (parts.size() < 2)
        return 0;
    std::vector<std::string> limits;
    tokenize(parts[1], limits, ",");
    // A limit left out counts as 0, which turns that test off: "X=5" passes by time alone.
    const int time = limits.empty() ? 0 : strton(limits[0], std::dec);
    const int distance = limits.size() < 2 ? 0 : strton(limits[1], std::dec);
    const std::string pattern = rule_pattern(parts[0]);
    auto& rules = rules_[key(chain, profile)];
    bool found = false;
    for (hbq_rule& rule : rules) {
        // A repeated pattern keeps its place in the order and its last-pass state; only the limits
        // change.
        if (rule.pattern() == pattern) {
            rule.set_limits(time, distance);
            found = true;
            break;
        }
    }
    if (!found)
        rules.emplace_back(pattern, time, distance, debug_);
    return distance > 0 ? 1 : 0;
}

bool hbq_flist::filter(const char* data, size_t length, const std::string& chain) {
    // A current profile without a list lets everything through, so switching to an unused profile
    // turns filtering off for the chain.
    const auto found = rules_.find(key(chain, get_profile(chain)));
    if (found == rules_.end())
        return true;
    for (hbq_rule& rule : found->second) {
        const std::string& pattern = rule.pattern();
        // The pattern is compared with the start of the message. The length test has to come
        // first, as the comparison reads pattern.size() bytes of data.
        if (length < pattern.size() ||
            strncasecmpwld(pattern.data(), data, static_cast<unsigned>(pattern.size()), 0) != 0)
            continue;
        // Passing either test is enough. Distance is asked only when time refuses, and the first
        // matching rule settles the matter even if a later one would pass the message.
        return rule.filter_time() || rule.filter_dist();
    }
    return true;
}

void hbq_flist::modify(const std::string& chain, const std::string& pattern, int time, int distance,
                       int profile) {
    // Looks up with find() so that an unknown chain is not created by an attempt to change it.
    const auto found = rules_.find(key(chain, profile));
    if (found == rules_.end()) {
        syslog(LOG_DEBUG, "modify: no match found");
        return;
    }
    const std::string wanted = rule_pattern(pattern);
    for (hbq_rule& rule : found->second) {
        if (rule.pattern() == wanted) {
            rule.set_limits(time, distance);
            syslog(LOG_DEBUG, "modify: rule changed");
            return;
        }
    }
    syslog(LOG_DEBUG, "modfiy: no rule matched");
}

void hbq_flist::reset(const std::string& chain, const std::string& selector) {
    bool every = selector == "all";
    int only = 0;
    if (selector == "current") {
        only = get_profile(chain);
    } else if (!every) {
        // "-1" acts like "all"; a text that starts with no number reads as 0 and resets profile 0.
        only = strton(selector, std::dec);
        every = only < 0;
    }
    for (auto& [k, rules] : rules_) {
        if (k.first != chain || (!every && k.second != only))
            continue;
        for (hbq_rule& rule : rules)
            rule.reset();
    }
}

void hbq_flist::set_profile(const std::string& chain, int profile) {
    if (profile >= 0)
        profiles_[chain] = profile;
}

int hbq_flist::get_profile(const std::string& chain) {
    // A chain asked for the first time gets an entry with profile 0, and from then on shows up in
    // get_profiles().
    return profiles_[chain];
}

std::string hbq_flist::getrules(const std::string& chain, int profile) const {
    std::string text;
    for (const auto& [k, rules] : rules_) {
        if ((!chain.empty() && k.first != chain) || (profile >= 0 && k.second != profile))
            continue;
        text += "Chain: " + k.first + ", Profile: " + std::to_string(k.second) +
                ", Rules: " + std::to_string(rules.size()) + "\n";
        for (const hbq_rule& rule : rules)
            text += rule.getrule();
    }
    return text;
}

std::string hbq_flist::get_profiles() const {
    std::string text = "Current filter profiles:\n";
    for (const auto& [chain, profile] : profiles_)
        text += chain + ": " + std::to_string(profile) + "\n";
    return text;
}

void hbq_flist::dump() const {
    for (const auto& [k, rules] : rules_) {
        syslog(LOG_DEBUG, "%s (%d):  (len = %zu)", k.first.c_str(), k.second, rules.size());
        for (const hbq_rule& rule : rules)
            rule.dump();
    }
}

void hbq_flist::debug(int level) {
    // Remembered for rules added later; the loop hands the level to those already there.
    debug_ = level;
    for (auto& [k, rules] : rules_)
        for (hbq_rule& rule : rules)
            rule.set_debug(level);
}

void hbq_flist::clear() {
    rules_.clear();
}
