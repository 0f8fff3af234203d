// The position server's replies and downlink messages on arbitrary bytes, delivered in two reads
// split at a point taken from the input.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tesmor/brimo.h"
#include "tesmor/message.h"
#include "tesmor/tcp_connection.h"
#include "tesmor/tesmor_config.h"

namespace {

struct Harness {
    Harness() {
        tesmor_config::instance()->retry = 1 << 30;
        tesmor_config::instance()->retransmit = true;
        protocol.start("356938035643809");
    }
    // Nothing listens there: answers only queue, within the connection's bound.
    tcp_connection connection{"127.0.0.1", 1, "", 0};
    brimo protocol{&connection};
};

void deliver(brimo& protocol, const char* data, size_t size) {
    tesmormsg msg;
    msg.set_text(std::string(data, size));
    protocol.notify(&msg);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Harness harness;
    const auto* text = reinterpret_cast<const char*>(data);
    const size_t split = size > 0 ? data[0] % (size + 1) : 0;
    deliver(harness.protocol, text, split);
    deliver(harness.protocol, text + split, size - split);
    if (harness.connection.queued() > tcp_connection::kMaxQueued)
        abort();
    return 0;
}
