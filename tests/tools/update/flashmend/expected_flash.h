// Flash contents computed in the test, apart from the writer's code: JFFS2 node headers with
// their own bitwise CRC, and the layout of an image across bad blocks.
#pragma once

#include <cstdint>
#include <vector>

#include "simboard.h"

// The JFFS2 form of CRC-32: register from 0, no inversion at the end, bit by bit.
inline uint32_t jffs2Crc(const uint8_t* bytes, size_t count) {
    uint32_t crc = 0;
    for (size_t i = 0; i < count; ++i) {
        crc ^= bytes[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ ((crc & 1) ? 0xEDB88320u : 0u);
    }
    return crc;
}

// The zlib form, bit by bit.
inline uint32_t fileCrc(const Bytes& bytes) {
    uint32_t crc = 0xFFFFFFFF;
    for (uint8_t byte : bytes) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ ((crc & 1) ? 0xEDB88320u : 0u);
    }
    return ~crc;
}

inline Bytes jffs2Node(uint16_t type, uint32_t length) {
    Bytes node = {0x85,
                  0x19,
                  static_cast<uint8_t>(type),
                  static_cast<uint8_t>(type >> 8),
                  static_cast<uint8_t>(length),
                  static_cast<uint8_t>(length >> 8),
                  static_cast<uint8_t>(length >> 16),
                  static_cast<uint8_t>(length >> 24)};
    uint32_t crc = jffs2Crc(node.data(), node.size());
    for (int i = 0; i < 4; ++i)
        node.push_back(static_cast<uint8_t>(crc >> (8 * i)));
    return node;
}

// A JFFS2-looking image: every erase-size piece starts with a node magic.
inline Bytes jffs2Image(size_t size, uint32_t eraseSize, uint32_t seed) {
    Bytes image = patternBytes(size, seed);
    Bytes node = jffs2Node(0xE001, 64);
    for (size_t at = 0; at + node.size() <= size; at += eraseSize)
        std::copy(node.begin(), node.end(), image.begin() + static_cast<long>(at));
    return image;
}
