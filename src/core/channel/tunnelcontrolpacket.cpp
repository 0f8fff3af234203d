/*
 * Builds and parses tunnel control packets, which start with a six-byte head: a big-endian
 * sequence number, then a little-endian 32-bit type. The fields after the head are little-endian
 * too. Text and error packets share one builder that sizes the buffer, writes the head and appends
 * length-prefixed text, while the group ack writer fills memory the caller owns.
 */
#include "channel/tunnelcontrolpacket.h"

#include <cstring>

namespace {

std::vector<uint8_t> make_length_packet(ControlPacketType type, uint16_t sequence, int lengthOffset,
                                        std::string_view text) {
    // Text over the limit is refused, not cut short, so callers must check for an empty result.
    if (text.size() > size_t(TunnelControlPacket::kMaxTextBytes))
        return {};
    // Zero-filled, so bytes between head and length stay 0 until a caller sets them. Five bytes of
    // text give lengthOffset + 7 bytes.
    std::vector<uint8_t> packet(size_t(lengthOffset) + 2 + text.size());
    TunnelControlPacket::writeHead(packet.data(), sequence, type);
    TunnelControlPacket::storeLe16(packet.data() + lengthOffset, uint16_t(text.size()));
    std::memcpy(packet.data() + lengthOffset + 2, text.data(), text.size());
    return packet;
}

}  // namespace

// Needs six readable bytes; the type is returned raw, without a check that it is known.
TunnelControlPacket TunnelControlPacket::readHead(const uint8_t* bytes) {
    return {be16(bytes), uint32_t(bytes[2]) | uint32_t(bytes[3]) << 8 | uint32_t(bytes[4]) << 16 |
                             uint32_t(bytes[5]) << 24};
}

void TunnelControlPacket::writeHead(uint8_t* bytes, uint16_t sequence, ControlPacketType type) {
    const auto word = uint32_t(type);
    storeBe16(bytes, sequence);
    // Type 0x01020304 is stored as 04 03 02 01.
    bytes[2] = uint8_t(word);
    bytes[3] = uint8_t(word >> 8);
    bytes[4] = uint8_t(word >> 16);
    bytes[5] = uint8_t(word >> 24);
}

std::array<uint8_t, TunnelControlPacket::kValuesRequestBytes> make_values_request(uint16_t sequence,
                                                                                  uint16_t index) {
    std::array<uint8_t, TunnelControlPacket::kValuesRequestBytes> packet{};
    TunnelControlPacket::writeHead(packet.data(), sequence, ControlPacketType::ValuesRequest);
    TunnelControlPacket::storeLe16(packet.data() + TunnelControlPacket::kIndexOffset, index);
    return packet;
}

std::vector<uint8_t> make_text_packet(ControlPacketType type, uint16_t sequence, uint16_t index,
                                      std::string_view text) {
    std::vector<uint8_t> packet =
        make_length_packet(type, sequence, TunnelControlPacket::kTextLengthOffset, text);
    // A refused text has no buffer to hold the index.
    if (!packet.empty())
        TunnelControlPacket::storeLe16(packet.data() + TunnelControlPacket::kIndexOffset, index);
    return packet;
}

std::vector<uint8_t> make_error_report(uint16_t sequence, std::string_view report) {
    return make_length_packet(ControlPacketType::ErrorReport, sequence,
                              TunnelControlPacket::kLengthOffset, report);
}

// Writes no body and checks no size: bytes must have room through the two-byte length.
void write_group_ack_head(uint8_t* bytes, uint16_t sequence, uint16_t bodyLength) {
    TunnelControlPacket::writeHead(bytes, sequence, ControlPacketType::GroupAck);
    TunnelControlPacket::storeLe16(bytes + TunnelControlPacket::kLengthOffset, bodyLength);
}
