/*
 * Copies a text for the terminal and replaces control characters and malformed bytes with visible
 * hex escapes. One loop walks the input a whole UTF-8 sequence at a time. A helper measures the
 * sequence at the current position and returns 0 for a malformed one; that costs a single byte, so
 * the scan resumes at the very next one.
 */
#include "terminaltext.h"

#include <cstddef>
#include <cstdint>

namespace {

constexpr uint8_t kDelete = 0x7f;
constexpr uint8_t kC1Lead = 0xc2;  // U+0080..U+00BF are 0xC2 followed by the low byte
constexpr uint8_t kC1Last = 0x9f;
constexpr const char* kHexDigits = "0123456789abcdef";

bool continuation(uint8_t byte) {
    return (byte & 0xc0) == 0x80;
}

// The length of the well-formed UTF-8 sequence at the start of `text` (RFC 3629: no overlong
// forms, no surrogates, nothing above U+10FFFF), or 0 when it is not one.
size_t sequence_length(std::string_view text) {
    const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
    const uint8_t lead = byte(0);
    size_t length = 0;
    uint8_t secondLow = 0x80;
    uint8_t secondHigh = 0xbf;
    if (lead < 0x80)
        return 1;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        // After 0xE0 a second byte below 0xA0 would be an overlong form, and after 0xED one above
        // 0x9F a surrogate: ED A0 80 (U+D800) yields 0.
        secondLow = lead == 0xe0 ? 0xa0 : 0x80;
        secondHigh = lead == 0xed ? 0x9f : 0xbf;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        secondLow = lead == 0xf0 ? 0x90 : 0x80;
        secondHigh = lead == 0xf4 ? 0x8f : 0xbf;
    } else {
        return 0;
    }
    // The size test must come first: it keeps byte(1) and the loop below inside a text that ends
    // in the middle of a sequence.
    if (text.size() < length || byte(1) < secondLow || byte(1) > secondHigh)
        return 0;
    for (size_t i = 2; i < length; ++i)
        if (!continuation(byte(i)))
            return 0;
    return length;
}

void append_escape(std::string& out, const char* prefix, uint8_t value) {
    out += prefix;
    out += kHexDigits[value >> 4];
    out += kHexDigits[value & 0x0f];
}

}  // namespace

std::string terminal_safe(std::string_view text, TerminalStyle style) {
    const bool json = style == TerminalStyle::Json;
    std::string out;
    out.reserve(text.size());
    for (size_t at = 0; at < text.size();) {
        const uint8_t byte = static_cast<uint8_t>(text[at]);
        const size_t length = sequence_length(text.substr(at));
        if (length == 0) {
            append_escape(out, "\\x", byte);
            ++at;
        } else if (byte == '\n' && json) {
            out += '\n';
            ++at;
        } else if (byte < 0x20 || byte == kDelete) {
            append_escape(out, json ? "\\u00" : "\\x", byte);
            ++at;
        } else if (byte == kC1Lead && static_cast<uint8_t>(text[at + 1]) <= kC1Last) {
            append_escape(out, "\\u00", static_cast<uint8_t>(text[at + 1]));
            at += length;
        } else {
            out.append(text, at, length);
            at += length;
        }
    }
    return out;
}
