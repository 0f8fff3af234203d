/*
 * Computes a CRC-32 one byte at a time from a 256-entry table built at compile time.
 */
#include "crc32.h"

#include <array>

namespace {

constexpr uint32_t kPolynomial = 0xEDB88320;

constexpr std::array<uint32_t, 256> makeTable() {
    std::array<uint32_t, 256> table{};
    for (uint32_t n = 0; n < table.size(); ++n) {
        uint32_t value = n;
        for (int bit = 0; bit < 8; ++bit)
            value = (value & 1) ? (value >> 1) ^ kPolynomial : value >> 1;
        table[n] = value;
    }
    return table;
}

constexpr std::array<uint32_t, 256> crc32_table = makeTable();

}  // namespace

// The inversions at both ends cancel between calls, so a result passed as the next start continues
// the same checksum. A count of 0 returns start.
uint32_t crc32(uint32_t start, const uint8_t* bytes, size_t count) {
    uint32_t value = ~start;
    for (size_t i = 0; i < count; ++i)
        value = crc32_table[(value ^ bytes[i]) & 0xFF] ^ (value >> 8);
    return ~value;
}
