// What may reach the user's terminal: well-formed UTF-8 with no control character but the line
// feed. Decoded by code point value, apart from the byte tables of the code under test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// The offset of the first byte that breaks the rule, or npos when the text is clean.
inline size_t first_unclean_byte(std::string_view text) {
    for (size_t at = 0; at < text.size();) {
        const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
        const uint8_t lead = byte(at);
        const size_t length = lead < 0x80         ? 1
                              : lead >> 5 == 0x6  ? 2
                              : lead >> 4 == 0xe  ? 3
                              : lead >> 3 == 0x1e ? 4
                                                  : 0;
        if (length == 0 || at + length > text.size())
            return at;
        uint32_t point = length == 1 ? lead : lead & (0x7f >> length);
        for (size_t i = 1; i < length; ++i) {
            if ((byte(at + i) & 0xc0) != 0x80)
                return at;
            point = point << 6 | (byte(at + i) & 0x3f);
        }
        const uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        const bool control = (point < 0x20 && point != '\n') || (point >= 0x7f && point <= 0x9f);
        if (point < smallest[length] || point > 0x10ffff || (point >= 0xd800 && point <= 0xdfff) ||
            control)
            return at;
        at += length;
    }
    return std::string_view::npos;
}
