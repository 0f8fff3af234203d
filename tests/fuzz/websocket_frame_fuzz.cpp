// The WebSocket frame reader on arbitrary bytes: taken whole or in pieces of any size (picked by
// the first byte) it must report the same events, never take more than it was given and never
// deliver more than its limits.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "web/websocketreceiver.h"

namespace {

using Event = WebSocketReceiver::Event;

std::vector<std::pair<Event, std::string>> feed(const std::string& bytes, size_t piece) {
    WebSocketReceiver receiver;
    std::vector<std::pair<Event, std::string>> seen;
    std::string held;
    for (size_t at = 0; at < bytes.size(); at += piece) {
        held += bytes.substr(at, piece);
        size_t offset = 0;
        for (;;) {
            Event event;
            const size_t taken = receiver.read(held.data() + offset, held.size() - offset, event);
            if (taken > held.size() - offset)
                abort();
            offset += taken;
            if (event == Event::kViolation) {
                seen.emplace_back(event, "");
                return seen;
            }
            if (event != Event::kNone) {
                if (receiver.content().size() > WebSocketReceiver::kMaxMessageBytes)
                    abort();
                seen.emplace_back(event, receiver.content());
            }
            if (taken == 0)
                break;
        }
        held.erase(0, offset);
        // Only a header still incomplete may stay behind.
        if (held.size() >= 14)
            abort();
    }
    return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    const size_t piece = 1 + data[0] % 32;
    if (feed(bytes, bytes.size() + 1) != feed(bytes, piece))
        abort();
    return 0;
}
