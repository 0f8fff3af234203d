// Bytes read from the receiver and not yet taken as frames.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

struct ReceiveBuffer {
    static constexpr size_t kCapacity = 65536;

    std::array<uint8_t, kCapacity> bytes{};
    size_t start = 0;  // first byte not yet consumed
    size_t end = 0;    // first free byte

    void clear() { start = end = 0; }
    size_t freeSpace() const { return kCapacity - end; }
    // Moves the unconsumed bytes to the front.
    void compact() {
        std::memmove(bytes.data(), bytes.data() + start, end - start);
        end -= start;
        start = 0;
    }
};
