/*
 * Holds the control packet encoders and the head decoder to packets spelled out byte by byte, so
 * that a changed byte order or field width shows as a differing byte. Two rules are tested apart
 * from the layout: the longest text that a packet can carry, and which sequence numbers count as
 * new once the 16-bit counter wraps. The tests share no state and need neither loop nor socket.
 */
#include "channel/tunnelcontrolpacket.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Every expected packet below is written out from the byte tables: sequence big-endian, type
// little-endian, index and lengths little-endian.

TEST(TunnelControlPacket, HeadByteOrder) {
    const uint8_t wire[6] = {0x12, 0x34, 0x08, 0x00, 0x00, 0x00};
    const TunnelControlPacket head = TunnelControlPacket::readHead(wire);
    EXPECT_EQ(head.sequence, 0x1234);
    EXPECT_EQ(head.type, 8u);
    // A type word with high bytes set is not one of the known types.
    const uint8_t odd[6] = {0, 1, 0x04, 0x00, 0x00, 0x01};
    EXPECT_EQ(TunnelControlPacket::readHead(odd).type, 0x01000004u);

    uint8_t written[6] = {};
    TunnelControlPacket::writeHead(written, 0xabcd, ControlPacketType::Shutdown);
    EXPECT_EQ(Bytes(written, written + 6), (Bytes{0xab, 0xcd, 0x0a, 0, 0, 0}));
}

TEST(TunnelControlPacket, ValuesRequestGoldenBytes) {
    const auto tunnel = make_values_request(0x0102, TunnelControlPacket::kTunnelIndex);
    EXPECT_EQ(Bytes(tunnel.begin(), tunnel.end()), (Bytes{0x01, 0x02, 0x05, 0, 0, 0, 0xff, 0xff}));
    const auto channel = make_values_request(7, 0x0203);
    EXPECT_EQ(Bytes(channel.begin(), channel.end()),
              (Bytes{0x00, 0x07, 0x05, 0, 0, 0, 0x03, 0x02}));
}

TEST(TunnelControlPacket, SettingsAndResponseGoldenBytes) {
    EXPECT_EQ(make_text_packet(ControlPacketType::Settings, 0x0a0b, 1, R"({"a":1})"),
              (Bytes{0x0a, 0x0b, 0x06, 0, 0, 0, 0x01, 0x00, 0x07, 0x00, '{', '"', 'a', '"', ':',
                     '1', '}'}));
    EXPECT_EQ(make_text_packet(ControlPacketType::Response, 0xfffe, 0xffff, "[]"),
              (Bytes{0xff, 0xfe, 0x07, 0, 0, 0, 0xff, 0xff, 0x02, 0x00, '[', ']'}));
}

TEST(TunnelControlPacket, ErrorReportGoldenBytes) {
    // An error report has no index: the two bytes after the six-byte head are already the length,
    // 3 for "[1]".
    EXPECT_EQ(make_error_report(0x0300, "[1]"),
              (Bytes{0x03, 0x00, 0x09, 0, 0, 0, 0x03, 0x00, '[', '1', ']'}));
}

TEST(TunnelControlPacket, GroupAckHeadGoldenBytes) {
    uint8_t head[8] = {};
    write_group_ack_head(head, 0x8001, 0x0102);
    EXPECT_EQ(Bytes(head, head + 8), (Bytes{0x80, 0x01, 0x08, 0, 0, 0, 0x02, 0x01}));
}

TEST(TunnelControlPacket, TextsBeyondTheLengthFieldAreRefused) {
    // 0xffff is the most that the two length bytes can state. One character more gives an empty
    // vector, not a packet with a wrapped length, so callers have to check for empty.
    const std::string longest(0xffff, 'x');
    const Bytes packet = make_text_packet(ControlPacketType::Response, 0, 0, longest);
    ASSERT_EQ(packet.size(), 10u + 0xffff);
    EXPECT_EQ(packet[8], 0xff);
    EXPECT_EQ(packet[9], 0xff);
    EXPECT_TRUE(make_text_packet(ControlPacketType::Settings, 0, 0, longest + 'x').empty());
    EXPECT_TRUE(make_error_report(0, longest + 'x').empty());
}

TEST(TunnelControlPacket, NewSequencesLieLessThanHalfTheRangeAhead) {
    struct Case {
        uint16_t sequence, newest;
        bool isNew;
    };
    // The distance is sequence minus newest modulo 65536, and 1 to 0x7fff counts as new. 0 after
    // 0xffff is 1 ahead and new; 0x8009 after 10 is 0x7fff ahead, the last new one; 0x800a is
    // 0x8000 ahead and old, as is a repeat at distance 0.
    const Case cases[] = {
        {0, 0xffff, true},   {11, 10, true},          {0x8009, 10, true},  {10, 10, false},
        {0x800a, 10, false}, {9, 10, false},          {0xffff, 10, false}, {0x7fff, 0, true},
        {0x8000, 0, false},  {0xfffe, 0xffff, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TunnelControlPacket::isNew(c.sequence, c.newest), c.isNew)
            << c.sequence << " after " << c.newest;
}

}  // namespace
