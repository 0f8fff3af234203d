// The control packets that a tunnel and its channels exchange with the server over the channels'
// TLS connections: a 6-byte head (sequence big-endian, type little-endian) and a body whose layout
// depends on the type. Index and length fields of the body are little-endian, the numbers of
// acknowledgements and TLS data packets big-endian. Channels write the data, acknowledgement and
// values-request packets, the tunnel all others, so the format sits below both.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

enum class ControlPacketType : uint32_t {
    SslData = 3,
    Ack = 4,
    ValuesRequest = 5,
    Settings = 6,
    Response = 7,
    GroupAck = 8,
    ErrorReport = 9,
    Shutdown = 10,
};

struct TunnelControlPacket {
    static constexpr int kHeadBytes = 6;
    // Index of the tunnel itself in values requests, settings and responses.
    static constexpr uint16_t kTunnelIndex = 0xffff;
    static constexpr int kIndexOffset = 6;
    static constexpr int kValuesRequestBytes = 8;
    // Settings and Response: index, text length, text.
    static constexpr int kTextLengthOffset = 8;
    static constexpr int kTextHeadBytes = 10;
    static constexpr int kMaxTextBytes = 0xffff;
    // Ack count, GroupAck body length, ErrorReport length.
    static constexpr int kLengthOffset = 6;
    static constexpr int kLengthHeadBytes = 8;
    static constexpr int kMaxGroupAckBytes = 4096;
    // SslData: channel sequence, flow index, payload length, fragment, payload.
    static constexpr int kSslDataHeadBytes = 16;
    // The largest packet a head can describe: an Ack of 65535 numbers (a Settings or Response
    // packet with the longest text is 65545 bytes).
    static constexpr int kMaxPacketBytes = kLengthHeadBytes + 2 * 0xffff;

    uint16_t sequence = 0;
    uint32_t type = 0;

    // Needs kHeadBytes.
    static TunnelControlPacket readHead(const uint8_t* bytes);
    static void writeHead(uint8_t* bytes, uint16_t sequence, ControlPacketType type);

    // Sequence numbers wrap: one is new when it lies less than half the range ahead of the newest
    // seen, as channel sequence numbers are compared.
    static bool isNew(uint16_t sequence, uint16_t newest) {
        const uint16_t distance = uint16_t(sequence - newest);
        return distance != 0 && distance < 0x8000;
    }

    static uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
    static uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
    static void storeLe16(uint8_t* p, uint16_t value) {
        p[0] = uint8_t(value);
        p[1] = uint8_t(value >> 8);
    }
    static void storeBe16(uint8_t* p, uint16_t value) {
        p[0] = uint8_t(value >> 8);
        p[1] = uint8_t(value);
    }
};

// Each head is its fields back to back, whatever the struct above holds in memory.
static_assert(TunnelControlPacket::kHeadBytes == sizeof(uint16_t) + sizeof(uint32_t));
static_assert(TunnelControlPacket::kValuesRequestBytes == TunnelControlPacket::kIndexOffset + 2);
static_assert(TunnelControlPacket::kTextHeadBytes == TunnelControlPacket::kTextLengthOffset + 2);
static_assert(TunnelControlPacket::kLengthHeadBytes == TunnelControlPacket::kLengthOffset + 2);

std::array<uint8_t, TunnelControlPacket::kValuesRequestBytes> make_values_request(uint16_t sequence,
                                                                                  uint16_t index);
// Settings or Response; empty when the text does not fit the 16-bit length.
std::vector<uint8_t> make_text_packet(ControlPacketType type, uint16_t sequence, uint16_t index,
                                      std::string_view text);
// Empty when the report does not fit the 16-bit length.
std::vector<uint8_t> make_error_report(uint16_t sequence, std::string_view report);
// Head of a GroupAck whose entries follow at kLengthHeadBytes.
void write_group_ack_head(uint8_t* bytes, uint16_t sequence, uint16_t bodyLength);
