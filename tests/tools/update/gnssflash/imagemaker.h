// Firmware images and flash definition files for the flasher's tests, built from the image
// layout by hand: header words little-endian, two running word sums after the checked area.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace imagemaker {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kMagicUbx5 = 0x35584255;

struct ImageSpec {
    uint32_t base = 0x800000;
    uint32_t size = 6000;  // whole file, pair included
    uint32_t magic = kMagicUbx5;
    uint32_t romInfo = 4u << 24;  // ROM version 4
    uint8_t multiRomMask = 0;
    std::string version = "7.03 (45969)";
    uint32_t seed = 1;
};

inline void put32(Bytes& image, size_t at, uint32_t value) {
    for (size_t i = 0; i < 4; ++i)
        image.at(at + i) = static_cast<uint8_t>(value >> (8 * i));
}

inline uint32_t get32(const Bytes& image, size_t at) {
    return image.at(at) | image.at(at + 1) << 8 | image.at(at + 2) << 16 |
           static_cast<uint32_t>(image.at(at + 3)) << 24;
}

// The checked area runs from offset 4 to the pair, which fills the last 8 bytes; the version
// text sits at offset 64.
inline Bytes makeImage(const ImageSpec& spec) {
    Bytes image(spec.size);
    uint32_t state = spec.seed * 2654435761u + 1;
    for (auto& byte : image) {
        state = state * 1103515245u + 12345u;
        byte = static_cast<uint8_t>(state >> 16);
    }
    const uint32_t pairOffset = (spec.size - 8) & ~3u;
    put32(image, 0, spec.magic);
    put32(image, 12, spec.base);
    put32(image, 16, spec.base + 48);
    put32(image, 20, spec.base + pairOffset);
    put32(image, 24, spec.base + 64);
    put32(image, 36, spec.romInfo);
    image[40] = spec.multiRomMask;
    image[41] = 0;
    for (size_t i = 0; i <= spec.version.size(); ++i)
        image[64 + i] = i < spec.version.size() ? spec.version[i] : 0;
    uint32_t first = 0;
    uint32_t second = 0;
    for (uint32_t at = 4; at < pairOffset; at += 4) {
        first += get32(image, at);
        second += first;
    }
    put32(image, pairOffset, first);
    put32(image, pairOffset + 4, second);
    return image;
}

}  // namespace imagemaker
