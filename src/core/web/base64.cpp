#include "web/base64.h"

#include <cstdint>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr size_t kGroupBytes = 3;

}  // namespace

std::string base64_encode(const void* bytes, size_t length) {
    const auto* in = static_cast<const uint8_t*>(bytes);
    std::string out;
    out.reserve((length + kGroupBytes - 1) / kGroupBytes * 4);
    for (size_t i = 0; i < length; i += kGroupBytes) {
        const size_t left = length - i;
        const uint32_t group = (uint32_t{in[i]} << 16) | (left > 1 ? uint32_t{in[i + 1]} << 8 : 0) |
                               (left > 2 ? uint32_t{in[i + 2]} : 0);
        out += kAlphabet[(group >> 18) & 0x3f];
        out += kAlphabet[(group >> 12) & 0x3f];
        out += left > 1 ? kAlphabet[(group >> 6) & 0x3f] : '=';
        out += left > 2 ? kAlphabet[group & 0x3f] : '=';
    }
    return out;
}
