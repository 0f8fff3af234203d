/*
 * Fills a key block in a fixed order: the session word comes first because the channel word is
 * hashed with it as the key.
 */
#include "channel/channelkeyblock.h"

namespace {

constexpr size_t kWordSize = 8;

const uint8_t* text_bytes(std::string_view text) {
    return reinterpret_cast<const uint8_t*>(text.data());
}

}  // namespace

void ChannelKeyBlock::derive(PacketHashFunction hash, uint32_t channelIndex,
                             std::string_view sessionText, std::string_view channelSessionText) {
    // Spelled out byte by byte so that both ends hash the same input whatever their CPU's byte
    // order: index 258 gives 2, 1, 0, 0.
    const uint8_t index[4] = {uint8_t(channelIndex), uint8_t(channelIndex >> 8),
                              uint8_t(channelIndex >> 16), uint8_t(channelIndex >> 24)};
    store(kSessionWordOffset,
          hash(text_bytes(sessionText), sessionText.size(), index, sizeof index));
    setPacketCounter(0);
    const uint64_t word = hash(text_bytes(channelSessionText), channelSessionText.size(),
                               bytes + kSessionWordOffset, kWordSize);
    store(kChannelWordOffset, word);
    store(kChannelWordCopyOffset, word);
}
