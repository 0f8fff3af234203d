/*
 * Fixes the 8-byte header that goes before a data payload, read and written in network byte order,
 * and checks at compile time that the transport interface can be deleted through a base pointer.
 */
#include "channel/datapacketheader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <type_traits>

#include "channel/abstractchanneldatatransport.h"

namespace {

TEST(DataPacketHeader, ReadsAndWritesTheWireLayout) {
    // sequence 0x1234, flow 0xbeef, fragment 0x01020304, all big-endian.
    const uint8_t wire[8] = {0x12, 0x34, 0xbe, 0xef, 0x01, 0x02, 0x03, 0x04};
    const DataPacketHeader header = DataPacketHeader::read(wire);
    EXPECT_EQ(header.sequence, 0x1234);
    EXPECT_EQ(header.flowIndex, 0xbeef);
    EXPECT_EQ(header.fragment, 0x01020304u);

    // One byte longer than the header: the 0xaa behind it must survive, since in a datagram the
    // payload starts there.
    uint8_t written[DataPacketHeader::kSize + 1];
    std::memset(written, 0xaa, sizeof written);
    header.write(written);
    EXPECT_EQ(0, std::memcmp(written, wire, sizeof wire));
    EXPECT_EQ(written[8], 0xaa);
}

TEST(DataPacketHeader, PingPacketIsTheHeaderAlone) {
    uint8_t wire[DataPacketHeader::kSize];
    // kNoFlow must come out as 0xffff, so that value is not available as a real flow index.
    DataPacketHeader{0xfffe, DataPacketHeader::kNoFlow, 0}.write(wire);
    const uint8_t expected[8] = {0xff, 0xfe, 0xff, 0xff, 0, 0, 0, 0};
    EXPECT_EQ(0, std::memcmp(wire, expected, sizeof wire));
}

// The channel owns its transport through the interface and destroys it through it.
static_assert(std::has_virtual_destructor_v<AbstractChannelDataTransport>);
static_assert(std::is_abstract_v<AbstractChannelDataTransport>);

}  // namespace
