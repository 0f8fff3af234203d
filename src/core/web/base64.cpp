/*
 * Converts between bytes and Base64 text by way of a 24-bit group held in one integer: three bytes
 * on one side, four characters on the other. Decoding reports no error for bad text, so a caller
 * that has to refuse it must check the text itself.
 */
#include "web/base64.h"

#include <cstdint>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr size_t kGroupBytes = 3;
constexpr int kNotInAlphabet = -1;

// "=" is not in the alphabet either, which is how padding ends the decoding.
int sextet(char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return kNotInAlphabet;
}

}  // namespace

std::string base64_encode(const void* bytes, size_t length) {
    const auto* in = static_cast<const uint8_t*>(bytes);
    std::string out;
    // Rounds up to whole groups: 4 bytes need (4 + 2) / 3 * 4 = 8 characters.
    out.reserve((length + kGroupBytes - 1) / kGroupBytes * 4);
    for (size_t i = 0; i < length; i += kGroupBytes) {
        const size_t left = length - i;
        // The tests on left keep the reads inside the input; absent bytes count as zero. The
        // single byte 0x4D becomes "TQ==".
        const uint32_t group = (uint32_t{in[i]} << 16) | (left > 1 ? uint32_t{in[i + 1]} << 8 : 0) |
                               (left > 2 ? uint32_t{in[i + 2]} : 0);
        out += kAlphabet[(group >> 18) & 0x3f];
        out += kAlphabet[(group >> 12) & 0x3f];
        out += left > 1 ? kAlphabet[(group >> 6) & 0x3f] : '=';
        out += left > 2 ? kAlphabet[group & 0x3f] : '=';
    }
    return out;
}

std::string base64_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size() / 4 * 3 + 2);
    uint32_t group = 0;
    int count = 0;
    for (const char c : text) {
        const int value = sextet(c);
        if (value == kNotInAlphabet)
            break;
        group = group << 6 | static_cast<uint32_t>(value);
        if (++count == 4) {
            out += static_cast<char>(group >> 16);
            out += static_cast<char>(group >> 8);
            out += static_cast<char>(group);
            group = 0;
            count = 0;
        }
    }
    // The missing characters count as zero; n characters carry n - 1 whole bytes.
    if (count >= 2) {
        // "TQ" has collected 19 << 6 | 16 = 0x4D0; shifted by 12 it is 0x4D0000, whose top byte is
        // the 0x4D.
        group <<= 6 * (4 - count);
        out += static_cast<char>(group >> 16);
        if (count == 3)
            out += static_cast<char>(group >> 8);
    }
    return out;
}
