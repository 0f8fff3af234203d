// One direction's 32-byte key block of a channel: the transports take their packet-hash key,
// initialisation vector and one-time MAC key from it. Words are stored little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/byteorder.h"
#include "channel/packethash.h"

struct ChannelKeyBlock {
    static constexpr size_t kSize = 32;
    static constexpr size_t kSessionWordOffset = 0;
    static constexpr size_t kCounterOffset = 8;
    static constexpr size_t kChannelWordOffset = 16;
    static constexpr size_t kChannelWordCopyOffset = 24;
    static constexpr size_t kHashKeyLength = 16;  // session word and counter

    uint8_t bytes[kSize];

    // Session word H(session text, channel index as 4 little-endian bytes), counter 0, channel
    // word H(channel session text, session word) twice.
    void derive(PacketHashFunction hash, uint32_t channelIndex, std::string_view sessionText,
                std::string_view channelSessionText);

    void setPacketCounter(uint64_t counter) { store(kCounterOffset, counter); }
    uint64_t packetCounter() const { return load(kCounterOffset); }
    uint64_t sessionWord() const { return load(kSessionWordOffset); }
    uint64_t channelWord() const { return load(kChannelWordOffset); }

  private:
    // Single loads and stores: the counter is written before every packet.
    void store(size_t offset, uint64_t value) { store_le64(bytes + offset, value); }
    uint64_t load(size_t offset) const { return load_le64(bytes + offset); }
};
// Both ends derive the same 32 bytes: four 8-byte words, the last a copy of the third.
static_assert(sizeof ChannelKeyBlock::bytes == ChannelKeyBlock::kSize);
static_assert(ChannelKeyBlock::kChannelWordCopyOffset + sizeof(uint64_t) == ChannelKeyBlock::kSize);
static_assert(ChannelKeyBlock::kHashKeyLength == ChannelKeyBlock::kChannelWordOffset);

// The 64-bit counter of a received packet, from its 16-bit sequence number and the counter of
// the last accepted packet: the nearest value, up to 32768 behind or 32767 ahead, with the
// same low 16 bits. Counters start at 0 with the session, so a number that would lie before
// the start is read as ahead: a forged first number cannot wrap the counter to 2^64 - 1.
inline uint64_t rebuild_packet_counter(uint16_t sequence, uint64_t receiveCounter) {
    const uint16_t ahead = uint16_t(sequence - uint16_t(receiveCounter));
    const auto distance = int16_t(ahead);
    if (distance < 0 && uint64_t(-int64_t(distance)) > receiveCounter)
        return receiveCounter + ahead;
    return receiveCounter + uint64_t(int64_t(distance));
}
