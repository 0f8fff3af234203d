// FMS reader output as the serial port delivers it: cut into reads, reassembled into records
// and parsed into fields. The first byte picks the read size.
#include <cstddef>
#include <cstdint>
#include <string>

#include "observer.h"
#include "squarell.h"

namespace {

struct Sink : vxg::observer {
    void update(vxg::message* msg) override {
        seen += msg->text.size() + msg->value().second.size();
    }
    size_t seen = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const size_t chunk = 1 + data[0] % vxg::socket::kReadBytes;
    vxg::squarell source;
    Sink sink;
    sink.attach(&source);
    for (size_t at = 1; at < size; at += chunk) {
        source.input.append(reinterpret_cast<const char*>(data) + at, std::min(chunk, size - at));
        source.on_data();
        if (source.input.size() > vxg::squarell::kMaxRecordBytes)
            __builtin_trap();
    }
    return 0;
}
