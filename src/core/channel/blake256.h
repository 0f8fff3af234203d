// BLAKE-256 (the final 14-round version of the SHA-3 submission) with a zero salt.
#pragma once

#include <cstddef>
#include <cstdint>

struct Blake256State {
    uint32_t chain[8];
    uint64_t counter;     // message bits compressed so far, including the block being compressed
    bool counterOmitted;  // a final block without message bits leaves the counter out
    uint8_t buffer[64];
    size_t buffered;  // bytes waiting in buffer, 0..63
};

constexpr size_t kBlake256DigestSize = 32;

void blake256_init(Blake256State& state);
void blake256_update(Blake256State& state, const uint8_t* bytes, uint64_t length);
void blake256_final(Blake256State& state, uint8_t digest[kBlake256DigestSize]);
void blake256_compress(Blake256State& state, const uint8_t block[64]);
