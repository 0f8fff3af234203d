// Byte orders of the bonding protocol as the test server reads and writes them, written apart from
// the client's code so that a byte-order slip cannot cancel out between the two.
#pragma once

#include <cstdint>
#include <string>

namespace bondserver {

inline uint16_t be16(const uint8_t* p) {
    return uint16_t(p[0] << 8 | p[1]);
}
inline uint32_t be32(const uint8_t* p) {
    return uint32_t(be16(p)) << 16 | be16(p + 2);
}
inline uint16_t le16(const uint8_t* p) {
    return uint16_t(p[0] | p[1] << 8);
}
inline uint32_t le32(const uint8_t* p) {
    return uint32_t(le16(p)) | uint32_t(le16(p + 2)) << 16;
}
inline void put_be16(std::string& s, uint16_t v) {
    s += char(v >> 8);
    s += char(v);
}
inline void put_be32(std::string& s, uint32_t v) {
    put_be16(s, uint16_t(v >> 16));
    put_be16(s, uint16_t(v));
}
inline void put_le16(std::string& s, uint16_t v) {
    s += char(v);
    s += char(v >> 8);
}

// Control packet types.
enum : uint32_t {
    kSslData = 3,
    kAck = 4,
    kValuesRequest = 5,
    kSettings = 6,
    kResponse = 7,
    kGroupAck = 8,
    kErrorReport = 9,
    kShutdown = 10,
};
constexpr uint16_t kNoFlow = 0xffff;
constexpr size_t kSslDataHead = 16;

// A control packet head: sequence big-endian, type little-endian.
inline std::string packet_head(uint16_t sequence, uint32_t type) {
    std::string head;
    put_be16(head, sequence);
    for (int i = 0; i < 4; ++i)
        head += char(type >> (8 * i));
    return head;
}

}  // namespace bondserver
