// One buffer of the packet cache: a fragment of a flow's stream, on the sending side until it is
// acknowledged, on the receiving side until it is delivered.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tunnel/itempool.h"

constexpr size_t kMaxFragmentPayloadBytes = 1400;
constexpr size_t kFragmentBufferBytes = 1408;

struct FragmentBuffer {
    uint32_t reserved;
    uint16_t length;
    // Sending side: acknowledged; receiving side: received.
    uint8_t flag;
    uint8_t payload[kMaxFragmentPayloadBytes];
};
static_assert(sizeof(FragmentBuffer) == kFragmentBufferBytes);

// Shared by every flow of every tunnel of the environment.
using PacketCache = ItemPool<FragmentBuffer>;
