/*
 * Pins the 32-byte key block to literal bytes, so a change of layout, byte order or hash input
 * fails here. Bytes 0 to 7 hold the session word, 8 to 15 the packet counter, and 16 to 23 and 24
 * to 31 the channel word twice, all little-endian. Deriving sets the words and zeroes the counter,
 * which is then stored on its own; the last test widens a 16-bit sequence back to the full
 * counter.
 */
#include "channel/channelkeyblock.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

constexpr const char* kSession = "Q3v8x0LmN2pR7sT1uW4yZ6aB9cD5eF0g";
constexpr const char* kChannelSession = "hJ2kL4mN6pQ8rS0tU1vW3xY5zA7bC9dE";

TEST(ChannelKeyBlock, DerivedFromSessionTexts) {
    // Mode 0 for channel 3, computed independently with Python's hashlib: session word =
    // fold(SHA-256(session || 03 00 00 00)), channel word = fold(SHA-256(channel session ||
    // session word bytes)).
    const uint8_t expected[32] = {0x0d, 0xe1, 0x84, 0xca, 0x5c, 0x00, 0xe0, 0x7e,  //
                                  0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  //
                                  0x87, 0x81, 0xe4, 0x03, 0xf3, 0x5e, 0x10, 0x5d,  //
                                  0x87, 0x81, 0xe4, 0x03, 0xf3, 0x5e, 0x10, 0x5d};
    ChannelKeyBlock block;
    // Stale bytes first: the zero counter in the expected block then shows that derive writes it,
    // not that the memory happened to be zero.
    std::memset(block.bytes, 0xee, sizeof block.bytes);
    block.derive(packet_hash_sha256, 3, kSession, kChannelSession);
    EXPECT_EQ(0, std::memcmp(block.bytes, expected, sizeof expected));
    EXPECT_EQ(block.sessionWord(), 0x7ee0005cca84e10du);
    EXPECT_EQ(block.channelWord(), 0x5d105ef303e48187u);
    EXPECT_EQ(block.packetCounter(), 0u);
}

TEST(ChannelKeyBlock, EachChannelAndModeGetsItsOwnWords) {
    ChannelKeyBlock reference;
    reference.derive(packet_hash_blake3, 0, kSession, kChannelSession);
    EXPECT_EQ(0, std::memcmp(reference.bytes + 16, reference.bytes + 24, 8));
    EXPECT_NE(reference.sessionWord(), 0u);

    ChannelKeyBlock other;
    other.derive(packet_hash_blake3, 1, kSession, kChannelSession);
    EXPECT_NE(other.sessionWord(), reference.sessionWord());
    EXPECT_NE(other.channelWord(), reference.channelWord());
    // Back to channel 0, so the hash mode is the one input that differs from the reference.
    other.derive(packet_hash_blake256, 0, kSession, kChannelSession);
    EXPECT_NE(other.sessionWord(), reference.sessionWord());
}

TEST(ChannelKeyBlock, ModeNoneLeavesOnlyTheCounter) {
    ChannelKeyBlock block;
    // This hash returns 0 for any input, so both words vanish and the counter is all that tells
    // two blocks apart.
    block.derive(packet_hash_none, 7, kSession, kChannelSession);
    block.setPacketCounter(0x0102030405060708);
    const uint8_t expected[32] = {0, 0, 0, 0, 0, 0, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1};
    EXPECT_EQ(0, std::memcmp(block.bytes, expected, sizeof expected));
}

TEST(ChannelKeyBlock, CounterIsStoredLittleEndian) {
    ChannelKeyBlock block;
    block.derive(packet_hash_sha256, 0, kSession, kChannelSession);
    uint8_t before[32];
    std::memcpy(before, block.bytes, sizeof before);
    // Set after derive, between two words that are already filled, so a store wider than 8 bytes
    // or at the wrong offset would damage a neighbour.
    block.setPacketCounter(1);
    const uint8_t one[8] = {1, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(0, std::memcmp(block.bytes + 8, one, 8));
    EXPECT_EQ(0, std::memcmp(block.bytes, before, 8));
    EXPECT_EQ(0, std::memcmp(block.bytes + 16, before + 16, 16));
}

TEST(ChannelKeyBlock, CounterRebuild) {
    const struct {
        uint16_t sequence;
        uint64_t receiveCounter;
        uint64_t rebuilt;
    } cases[] = {
        {65534, (1ull << 32) + 5, (1ull << 32) - 2},  // d = -7, borrow from the upper half
        {2, 65520, 65538},                            // d = 18, carry into bit 16
        {5, 5, 5},                                    // a repeat
        {0x8004, 5, 0x8004},                          // d = 32767, furthest ahead
        {0x8005, 0x10005, 0x8005},                    // d = -32768, furthest behind
        {0, 0xffffffff, 1ull << 32},                  // carry into the upper 32 bits
        {0xffff, 0, 0xffff},                          // first number of a session: never before 0
        {0x8000, 0, 0x8000},                          // d = -32768 from the start: ahead
        {0xfff0, 5, 0xfff0},                          // 21 behind a counter of 5: ahead
        {0, 5, 0},                                    // 5 behind a counter of 5: the start
    };
    // d is the sequence minus the counter's low 16 bits, taken as signed 16-bit, and the result is
    // counter + d. Where that falls below 0, 65536 is added: 0xfff0 at 5 gives d = -21, so -16, so
    // 65520.
    for (const auto& c : cases)
        EXPECT_EQ(rebuild_packet_counter(c.sequence, c.receiveCounter), c.rebuilt)
            << c.sequence << " at " << c.receiveCounter;
}

}  // namespace
