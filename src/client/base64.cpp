/*
 * Turns base64 text into bytes by gathering four 6-bit values into a 24-bit group and writing that
 * out as three bytes. Decoding ends at the first character that sextet() refuses, "=" included,
 * and the leftover characters are then written as a short group.
 */
#include "base64.h"

#include <cstdint>

namespace {

constexpr int kNotInAlphabet = -1;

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
        // Moves a short group to where a full one would sit: "QUI" holds 18 bits, is shifted by 6
        // to 0x414200 and gives "AB".
        group <<= 6 * (4 - count);
        out += static_cast<char>(group >> 16);
        if (count == 3)
            out += static_cast<char>(group >> 8);
    }
    return out;
}
