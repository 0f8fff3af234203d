/*
 * Computes the SHA-1 digest of a byte range held in memory. The five-word state starts at the
 * standard constants, takes in each whole block in order, then one or two padded blocks, and is
 * written out big-endian. All working data is on the stack, so calls in different threads do not
 * affect each other.
 */
#include "base/sha1.h"

#include <cstring>

#include "base/byteorder.h"

namespace {

constexpr uint32_t kInitialState[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
constexpr size_t kLengthFieldBytes = 8;
constexpr size_t kScheduleWords = 80;

// n must be 1 to 31, as 0 would shift by the full 32 bits, which is undefined; the callers use 1,
// 5 and 30.
uint32_t rotl(uint32_t x, int n) {
    return (x << n) | (x >> (32 - n));
}

}  // namespace

void sha1_transform(uint32_t state[5], const uint8_t block[kSha1BlockBytes]) {
    uint32_t w[kScheduleWords];
    for (size_t t = 0; t < 16; ++t)
        w[t] = load_be32(block + 4 * t);
    // Each word needs the one 16 places back, so the first 16 come from the block: w[16] mixes
    // w[13], w[8], w[2] and w[0].
    for (size_t t = 16; t < kScheduleWords; ++t)
        w[t] = rotl(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);

    uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
    for (size_t t = 0; t < kScheduleWords; ++t) {
        uint32_t f, k;
        if (t < 20) {
            f = (b & c) | (~b & d);
            k = 0x5A827999;
        } else if (t < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1;
        } else if (t < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDC;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6;
        }
        // Computed before the shuffle below, which overwrites e and a; the moves run from e down
        // to a so that none reads a value already replaced.
        const uint32_t next = rotl(a, 5) + f + e + k + w[t];
        e = d;
        d = c;
        c = rotl(b, 30);
        b = a;
        a = next;
    }
    // Adding to the old state, modulo 2^32, chains this block to those before it.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
}

Sha1Digest sha1(const void* bytes, size_t length) {
    const auto* in = static_cast<const uint8_t*>(bytes);
    uint32_t state[5];
    memcpy(state, kInitialState, sizeof state);

    // For 150 bytes this is 128, leaving 22 for the tail.
    const size_t full = length - length % kSha1BlockBytes;
    for (size_t at = 0; at < full; at += kSha1BlockBytes)
        sha1_transform(state, in + at);

    // The tail, 0x80, zeros and the bit length fill one block, or two when fewer than 9 bytes
    // of the first are free.
    uint8_t tail[2 * kSha1BlockBytes] = {};
    const size_t rest = length - full;
    // With no rest the copy is skipped, so an empty input may come with a null pointer.
    if (rest > 0)
        memcpy(tail, in + full, rest);
    tail[rest] = 0x80;
    // A rest of 55 needs exactly 64 bytes and fits one block; 56 needs 65 and takes two.
    const size_t tail_bytes =
        rest + 1 + kLengthFieldBytes <= kSha1BlockBytes ? kSha1BlockBytes : 2 * kSha1BlockBytes;
    // Widened before multiplying, so the bit count does not wrap where size_t has 32 bits.
    const uint64_t bits = static_cast<uint64_t>(length) * 8;
    store_be32(tail + tail_bytes - 8, static_cast<uint32_t>(bits >> 32));
    store_be32(tail + tail_bytes - 4, static_cast<uint32_t>(bits));
    for (size_t at = 0; at < tail_bytes; at += kSha1BlockBytes)
        sha1_transform(state, tail + at);

    Sha1Digest digest;
    for (size_t i = 0; i < 5; ++i)
        store_be32(digest.data() + 4 * i, state[i]);
    return digest;
}
