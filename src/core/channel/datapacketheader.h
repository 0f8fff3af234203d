// The 8-byte head of every data packet, behind the transport's own prefix; big-endian on the
// wire, host order in the struct.
#pragma once

#include <cstddef>
#include <cstdint>

struct DataPacketHeader {
    static constexpr size_t kSize = 8;
    static constexpr uint16_t kNoFlow = 0xFFFF;  // the tunnel's empty ping packets

    uint16_t sequence;
    uint16_t flowIndex;
    uint32_t fragment;

    static DataPacketHeader read(const uint8_t* bytes) {
        return {uint16_t(bytes[0] << 8 | bytes[1]), uint16_t(bytes[2] << 8 | bytes[3]),
                uint32_t(bytes[4]) << 24 | uint32_t(bytes[5]) << 16 | uint32_t(bytes[6]) << 8 |
                    uint32_t(bytes[7])};
    }

    void write(uint8_t* bytes) const {
        bytes[0] = uint8_t(sequence >> 8);
        bytes[1] = uint8_t(sequence);
        bytes[2] = uint8_t(flowIndex >> 8);
        bytes[3] = uint8_t(flowIndex);
        bytes[4] = uint8_t(fragment >> 24);
        bytes[5] = uint8_t(fragment >> 16);
        bytes[6] = uint8_t(fragment >> 8);
        bytes[7] = uint8_t(fragment);
    }
};
static_assert(DataPacketHeader::kSize == 2 * sizeof(uint16_t) + sizeof(uint32_t));
