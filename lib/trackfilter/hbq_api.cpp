#include "trackfilter/hbq_api.h"

#include <syslog.h>

#include <cinttypes>
#include <cstring>

#include "trackfilter/hbq_odo.h"
#include "trackfilter/hbq_rule.h"

hbq_flist list;
char buffer[kTextBufferBytes];
int cid = 0;

namespace {

constexpr int64_t kUsPerSecond = 1000000;
constexpr int64_t kDumpSecondsModulo = 3600;

std::string text_or_empty(const char* text) {
    return text == nullptr ? std::string() : std::string(text);
}

char* into_buffer(const std::string& text) {
    const size_t n = std::min(text.size(), sizeof buffer - 1);
    memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
    return buffer;
}

// The host is not C++: nothing may unwind into it.
template <class Result, class Body>
Result guarded(Result failed, Body body) {
    try {
        return body();
    } catch (...) {
        return failed;
    }
}

}  // namespace

int hbq_config(const char* line) {
    return guarded(0, [&] { return list.add_filter(text_or_empty(line)); });
}

int hbq_filter(const char* data, int length, const char* chain) {
    if (chain == nullptr)
        return 1;
    if (data == nullptr || length < 0)
        length = 0;
    return guarded(1,
                   [&] { return list.filter(data, static_cast<size_t>(length), chain) ? 1 : 0; });
}

void hbq_modify(const char* chain, const char* pattern, int time, int distance) {
    if (chain == nullptr || pattern == nullptr)
        return;
    guarded(0, [&] {
        list.modify(chain, pattern, time, distance, 0);
        return 0;
    });
}

void hbq_dump(void) {
    const int64_t now = hbq_rule::now_us();
    syslog(LOG_DEBUG, "HBQ Filter dump: time = %d.%06d\n",
           static_cast<int>(now / kUsPerSecond % kDumpSecondsModulo),
           static_cast<int>(now % kUsPerSecond));
    guarded(0, [] {
        list.dump();
        return 0;
    });
}

void hbq_debug(int level) {
    list.debug(level);
}

char* hbq_getrules(const char* chain, int profile) {
    return guarded(into_buffer(""),
                   [&] { return into_buffer(list.getrules(text_or_empty(chain), profile)); });
}

void hbq_profile(const char* chain, int profile) {
    guarded(0, [&] {
        list.set_profile(text_or_empty(chain), profile);
        return 0;
    });
}

int hbq_getprofile(const char* chain) {
    return guarded(0, [&] { return list.get_profile(text_or_empty(chain)); });
}

char* hbq_getprofiles(void) {
    return guarded(into_buffer(""), [] { return into_buffer(list.get_profiles()); });
}

void hbq_reset(const char* chain, const char* selector) {
    if (chain == nullptr)
        return;
    guarded(0, [&] {
        list.reset(chain, selector == nullptr ? "all" : selector);
        return 0;
    });
}

void hbq_odoset(uint32_t distance, uint32_t total) {
    hbq_odo::set(distance, total);
}

void hbq_clear(void) {
    list.clear();
}
