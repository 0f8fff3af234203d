/*
 * Computes a reflected CRC-16 one byte at a time from a 256-entry table, which is built on first
 * use and shared by later calls, and formats the result as hex text.
 */
#include "tesmor/crc16.h"

#include <array>
#include <cstdio>

namespace {

constexpr uint16_t kPolynomial = 0xA001;
constexpr int kTableSize = 256;

std::array<uint16_t, kTableSize> build_table() {
    std::array<uint16_t, kTableSize> table{};
    for (int i = 0; i < kTableSize; ++i) {
        uint16_t crc = 0;
        uint16_t data = static_cast<uint16_t>(i);
        // Feeds the byte in lowest bit first, so each entry is the CRC of that one byte: entry 1
        // comes out as 0xC0C1.
        for (int bit = 0; bit < 8; ++bit) {
            crc = ((data ^ crc) & 1) ? static_cast<uint16_t>((crc >> 1) ^ kPolynomial)
                                     : static_cast<uint16_t>(crc >> 1);
            data = static_cast<uint16_t>(data >> 1);
        }
        table[static_cast<size_t>(i)] = crc;
    }
    return table;
}

}  // namespace

const uint16_t* crc16::table() {
    static const std::array<uint16_t, kTableSize> table = build_table();
    return table.data();
}

uint16_t crc16::compute(const std::string& text) {
    const uint16_t* t = table();
    uint16_t crc = 0;
    for (const char c : text) {
        if (c == '\0')
            break;
        const auto b = static_cast<uint8_t>(c);
        crc = static_cast<uint16_t>((crc >> 8) ^ t[(crc ^ b) & 0xFF]);
    }
    return crc;
}

std::string crc16::hex(const std::string& text) {
    // Room for the four digits and the closing NUL.
    char out[8];
    std::snprintf(out, sizeof out, "%04X", compute(text));
    return out;
}
