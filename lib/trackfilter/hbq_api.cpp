/*
 * Puts a plain C interface over the global rule store. Store calls that can throw run inside
 * guarded() with the result set beforehand, so a failure leaves that default standing. Texts go
 * back through the one shared buffer, which the next text call overwrites.
 */
#include "trackfilter/hbq_api.h"

#include <syslog.h>

#include <algorithm>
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

// Text beyond 1023 characters is cut off, since the last byte is needed for the terminator.
char* into_buffer(const std::string& text) {
    const size_t n = std::min(text.size(), sizeof buffer - 1);
    memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
    return buffer;
}

// The host is not C++: nothing may unwind into it.
template <class Body>
void guarded(Body body) {
    try {
        body();
    } catch (...) {
    }
}

}  // namespace

int hbq_config(const char* line) {
    int with_distance = 0;
    guarded([&] { with_distance = list.add_filter(text_or_empty(line)); });
    return with_distance;
}

int hbq_filter(const char* data, int length, const char* chain) {
    if (chain == nullptr)
        return 1;
    // With length 0 the message is shorter than any non-empty pattern, so data is not read.
    if (data == nullptr || length < 0)
        length = 0;
    // Starts as a pass: if the store throws, the message goes through instead of being lost.
    bool passes = true;
    guarded([&] { passes = list.filter(data, static_cast<size_t>(length), chain); });
    return passes ? 1 : 0;
}

void hbq_modify(const char* chain, const char* pattern, int time, int distance) {
    // The final 0 is the profile, so rules in other profiles keep their limits.
    if (chain != nullptr && pattern != nullptr)
        guarded([&] { list.modify(chain, pattern, time, distance, 0); });
}

void hbq_dump(void) {
    const int64_t now = hbq_rule::now_us();
    // Seconds are shown modulo one hour, 7265 s as 65. hbq_rule::dump() reduces its stamps the
    // same way, so the two can be compared.
    syslog(LOG_DEBUG, "HBQ Filter dump: time = %d.%06d\n",
           static_cast<int>(now / kUsPerSecond % kDumpSecondsModulo),
           static_cast<int>(now % kUsPerSecond));
    guarded([] { list.dump(); });
}

void hbq_debug(int level) {
    list.debug(level);
}

char* hbq_getrules(const char* chain, int profile) {
    std::string text;
    guarded([&] { text = list.getrules(text_or_empty(chain), profile); });
    return into_buffer(text);
}

void hbq_profile(const char* chain, int profile) {
    guarded([&] { list.set_profile(text_or_empty(chain), profile); });
}

int hbq_getprofile(const char* chain) {
    int profile = 0;
    guarded([&] { profile = list.get_profile(text_or_empty(chain)); });
    return profile;
}

char* hbq_getprofiles(void) {
    std::string text;
    guarded([&] { text = list.get_profiles(); });
    return into_buffer(text);
}

void hbq_reset(const char* chain, const char* selector) {
    if (chain != nullptr)
        guarded([&] { list.reset(chain, selector == nullptr ? "all" : selector); });
}

void hbq_odoset(uint32_t distance, uint32_t total) {
    // Rules measure against distance; total is only stored for reading back.
    guarded([&] { hbq_odo::set(distance, total); });
}

void hbq_clear(void) {
    list.clear();
}
