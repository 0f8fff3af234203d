// Control packets as the bonding server writes and reads them, built byte by byte from the wire
// layout (sequence big-endian, type little-endian, index and lengths little-endian, acknowledged
// numbers and TLS data fields big-endian), independent of the code under test.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace control_bytes {

using Bytes = std::vector<uint8_t>;

inline Bytes be16(uint16_t v) {
    return {uint8_t(v >> 8), uint8_t(v)};
}
inline Bytes le16(uint16_t v) {
    return {uint8_t(v), uint8_t(v >> 8)};
}
inline Bytes be32(uint32_t v) {
    return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}
inline Bytes text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}
inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

inline Bytes head(uint16_t sequence, uint32_t type) {
    return cat({be16(sequence),
                {uint8_t(type), uint8_t(type >> 8), uint8_t(type >> 16), uint8_t(type >> 24)}});
}
inline Bytes values_request(uint16_t sequence, uint16_t index) {
    return cat({head(sequence, 5), le16(index)});
}
// Settings (6) or Response (7).
inline Bytes text_packet(uint32_t type, uint16_t sequence, uint16_t index, const std::string& s) {
    return cat({head(sequence, type), le16(index), le16(uint16_t(s.size())), text(s)});
}
inline Bytes ack(uint16_t sequence, const std::vector<uint16_t>& numbers) {
    Bytes packet = cat({head(sequence, 4), be16(uint16_t(numbers.size()))});
    for (uint16_t n : numbers) {
        packet.push_back(uint8_t(n >> 8));
        packet.push_back(uint8_t(n));
    }
    return packet;
}
// One grouped-acknowledgement entry with one range: `first` and the `run` numbers after it.
inline Bytes group_entry(uint8_t channel, uint16_t first, uint8_t run) {
    return cat({{channel, 1}, be16(first), {run}});
}
inline Bytes group_ack(uint16_t sequence, const Bytes& body) {
    return cat({head(sequence, 8), le16(uint16_t(body.size())), body});
}
inline Bytes error_report(uint16_t sequence, const std::string& report) {
    return cat({head(sequence, 9), le16(uint16_t(report.size())), text(report)});
}
inline Bytes ssl_data(uint16_t channelSequence, uint16_t flow, const Bytes& payload,
                      uint32_t fragment) {
    return cat({head(0, 3), be16(channelSequence), be16(flow), be16(uint16_t(payload.size())),
                be32(fragment), payload});
}
inline Bytes shutdown(uint16_t sequence) {
    return head(sequence, 10);
}

// A packet the client sent, read back from the wire.
struct SentPacket {
    uint16_t sequence = 0;
    uint32_t type = 0;
    uint16_t index = 0;
    std::string text;
};

// Responses (the only packets the reader answers with), one after the other.
inline std::vector<SentPacket> read_responses(const std::string& wire) {
    std::vector<SentPacket> packets;
    const auto* p = reinterpret_cast<const uint8_t*>(wire.data());
    size_t at = 0;
    while (wire.size() - at >= 10) {
        SentPacket packet;
        packet.sequence = uint16_t(p[at] << 8 | p[at + 1]);
        packet.type = uint32_t(p[at + 2]) | uint32_t(p[at + 3]) << 8 | uint32_t(p[at + 4]) << 16 |
                      uint32_t(p[at + 5]) << 24;
        packet.index = uint16_t(p[at + 6] | p[at + 7] << 8);
        const size_t length = size_t(p[at + 8] | p[at + 9] << 8);
        packet.text = wire.substr(at + 10, length);
        at += 10 + length;
        packets.push_back(packet);
    }
    return packets;
}

}  // namespace control_bytes
