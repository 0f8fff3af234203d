// The NMEA feed's line splitter and sentence readers on arbitrary bytes, fed in two reads split
// at a point taken from the input. The buffer must stay within its bound and every published
// position must carry the keys of both sentences.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tesmor/gprmc.h"
#include "tesmor/message.h"

namespace {

class Checker : public observer {
  public:
    void notify(const message* msg) override {
        if (dynamic_cast<const nmea*>(msg) != nullptr &&
            (msg->lookup("latitude").empty() || msg->lookup("altitude").empty()))
            abort();
        if (dynamic_cast<const alarmmsg*>(msg) != nullptr && msg->lookup("msg") != "alarm")
            abort();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Checker checker;
    gprmc feed("", 0);
    feed.subject::add(&checker);
    const auto* text = reinterpret_cast<const char*>(data);
    const size_t split = size > 0 ? data[0] % (size + 1) : 0;
    feed.feed(text, split);
    feed.feed(text + split, size - split);
    if (feed.buffered() > gprmc::kMaxSentenceBytes)
        abort();
    return 0;
}
