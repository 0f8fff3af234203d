// UBX frames: sync 0xB5 0x62, class, id, little-endian payload length, payload, Fletcher checksum.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kUbxSync1 = 0xB5;
constexpr uint8_t kUbxSync2 = 0x62;
constexpr size_t kUbxHeaderBytes = 6;
constexpr size_t kUbxFrameOverhead = 8;
// Longest frame the scanner accepts, sync to checksum.
constexpr size_t kUbxMaxFrameBytes = 16384;

struct UbxFrame {
    uint8_t messageClass = 0;
    uint8_t id = 0;
    const uint8_t* payload = nullptr;
    uint16_t length = 0;
};

// A frame found at `frameStart`, or none; scanning goes on at `resume` either way.
struct UbxScan {
    std::optional<UbxFrame> frame;
    size_t frameStart = 0;
    size_t resume = 0;
};

std::array<uint8_t, 2> ubxChecksum(const uint8_t* bytes, size_t count);
Bytes buildUbxFrame(uint8_t messageClass, uint8_t id, const uint8_t* payload, uint16_t length);
UbxScan findUbxFrame(const uint8_t* bytes, size_t count);

// Little-endian fields of UBX payloads.
inline uint16_t readLe16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}
inline uint32_t readLe32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
inline void appendLe16(Bytes& out, uint16_t value) {
    out.push_back(static_cast<uint8_t>(value));
    out.push_back(static_cast<uint8_t>(value >> 8));
}
inline void appendLe32(Bytes& out, uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<uint8_t>(value >> shift));
}
