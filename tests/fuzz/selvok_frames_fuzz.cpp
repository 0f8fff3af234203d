// Vehicle-interface bytes as the serial port delivers them: cut into reads, reassembled into
// frames and decoded. The first byte picks the read size.
#include <cstddef>
#include <cstdint>
#include <string>

#include "observer.h"
#include "selvok.h"

namespace {

struct Sink : vxg::observer {
    void update(vxg::message* msg) override { seen += msg->value().first.size(); }
    size_t seen = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const size_t chunk = 1 + data[0] % vxg::socket::kReadBytes;
    vxg::selvok source;
    Sink sink;
    sink.attach(&source);
    for (size_t at = 1; at < size; at += chunk) {
        source.input.append(reinterpret_cast<const char*>(data) + at, std::min(chunk, size - at));
        source.on_data();
        if (source.input.size() > vxg::selvok::kMaxFrameBytes + vxg::socket::kReadBytes)
            __builtin_trap();
    }
    return 0;
}
