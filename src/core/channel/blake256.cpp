/*
 * Hashes a message of any length piece by piece: init, then updates, then final, all on one
 * caller-owned state. Update compresses whole blocks and keeps the rest, at most 63 bytes, in the
 * state's buffer; final pads that rest, compresses one or two more blocks and writes the chain out
 * as the digest. The bit counter is mixed into each block unless it is marked as omitted, so it
 * must be right before a compression starts. Final overwrites the buffer and may leave the
 * omission mark set, so the state needs a new init before the next message.
 */
#include "channel/blake256.h"

#include <cstring>

#include "base/byteorder.h"

namespace {

constexpr int kRounds = 14;
constexpr size_t kBlockSize = 64;
constexpr size_t kLengthOffset = 56;  // the 64-bit bit length closes the last block
constexpr uint64_t kBlockBits = 512;

// The chain starts from SHA-256's initial value.
constexpr uint32_t kInitialChain[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                       0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

// The first digits of pi.
constexpr uint32_t kConstants[16] = {
    0x243F6A88, 0x85A308D3, 0x13198A2E, 0x03707344, 0xA4093822, 0x299F31D0, 0x082EFA98, 0xEC4E6C89,
    0x452821E6, 0x38D01377, 0xBE5466CF, 0x34E90C6C, 0xC0AC29B7, 0xC97C50DD, 0x3F84D5B5, 0xB5470917};

// Each row is an order of the 16 message words, so each word enters once per round, two to a call
// of g.
constexpr uint8_t kSigma[10][16] = {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
                                    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
                                    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4},
                                    {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
                                    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13},
                                    {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
                                    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11},
                                    {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
                                    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5},
                                    {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0}};

// `n` must be 1 to 31: with 0 the left shift would be by 32, which is undefined.
inline uint32_t rotr(uint32_t x, int n) {
    return (x >> n) | (x << (32 - n));
}

// Mixes one column or diagonal of v. `i` is the even position of a pair in the row; each word of
// the pair is combined with the constant of the other one, which is why the two sigma indices swap
// between the halves.
inline void g(uint32_t v[16], const uint32_t m[16], const uint8_t* sigma, int a, int b, int c,
              int d, int i) {
    v[a] += v[b] + (m[sigma[i]] ^ kConstants[sigma[i + 1]]);
    v[d] = rotr(v[d] ^ v[a], 16);
    v[c] += v[d];
    v[b] = rotr(v[b] ^ v[c], 12);
    v[a] += v[b] + (m[sigma[i + 1]] ^ kConstants[sigma[i]]);
    v[d] = rotr(v[d] ^ v[a], 8);
    v[c] += v[d];
    v[b] = rotr(v[b] ^ v[c], 7);
}

void compress_block(Blake256State& state, const uint8_t* block, uint64_t counter) {
    // The compression reads the counter from the state, so it must already include this block's
    // message bits.
    state.counter = counter;
    blake256_compress(state, block);
}

}  // namespace

void blake256_init(Blake256State& state) {
    std::memcpy(state.chain, kInitialChain, sizeof state.chain);
    state.counter = 0;
    state.counterOmitted = false;
    state.buffered = 0;
}

void blake256_compress(Blake256State& state, const uint8_t block[64]) {
    uint32_t m[16];
    for (int i = 0; i < 16; ++i)
        m[i] = load_be32(block + 4 * i);

    // With the counter omitted both halves are 0, and v[12] to v[15] below are the plain
    // constants.
    const uint32_t low = state.counterOmitted ? 0 : uint32_t(state.counter);
    const uint32_t high = state.counterOmitted ? 0 : uint32_t(state.counter >> 32);
    uint32_t v[16];
    for (int i = 0; i < 8; ++i)
        v[i] = state.chain[i];
    for (int i = 0; i < 4; ++i)
        v[8 + i] = kConstants[i];  // zero salt
    v[12] = low ^ kConstants[4];
    v[13] = low ^ kConstants[5];
    v[14] = high ^ kConstants[6];
    v[15] = high ^ kConstants[7];

    // Unrolled, the message schedule turns into fixed indices.
#pragma GCC unroll 14
    for (int r = 0; r < kRounds; ++r) {
        // Rounds 10 to 13 use rows 0 to 3 again.
        const uint8_t* s = kSigma[r % 10];
        // Four calls mix the columns, the next four the diagonals, so that a change in one column
        // reaches the others.
        g(v, m, s, 0, 4, 8, 12, 0);
        g(v, m, s, 1, 5, 9, 13, 2);
        g(v, m, s, 2, 6, 10, 14, 4);
        g(v, m, s, 3, 7, 11, 15, 6);
        g(v, m, s, 0, 5, 10, 15, 8);
        g(v, m, s, 1, 6, 11, 12, 10);
        g(v, m, s, 2, 7, 8, 13, 12);
        g(v, m, s, 3, 4, 9, 14, 14);
    }
    for (int i = 0; i < 8; ++i)
        state.chain[i] ^= v[i] ^ v[i + 8];
}

void blake256_update(Blake256State& state, const uint8_t* bytes, uint64_t length) {
    if (length == 0)
        return;
    if (state.buffered > 0) {
        // With 60 bytes waiting and 10 arriving, 4 fill the block, it is compressed, and the last
        // 6 go to the buffer.
        const size_t take =
            length < kBlockSize - state.buffered ? size_t(length) : kBlockSize - state.buffered;
        std::memcpy(state.buffer + state.buffered, bytes, take);
        state.buffered += take;
        bytes += take;
        length -= take;
        if (state.buffered < kBlockSize)
            return;
        compress_block(state, state.buffer, state.counter + kBlockBits);
        state.buffered = 0;
    }
    // A whole last block is compressed here already; the final step then pads in a block of
    // its own, which carries no message bits.
    for (; length >= kBlockSize; bytes += kBlockSize, length -= kBlockSize)
        compress_block(state, bytes, state.counter + kBlockBits);
    // Fewer than 64 bytes are left here, which keeps room for the first padding byte in the final
    // step.
    std::memcpy(state.buffer, bytes, size_t(length));
    state.buffered = size_t(length);
}

void blake256_final(Blake256State& state, uint8_t digest[kBlake256DigestSize]) {
    // Taken before padding, since the length field counts message bits alone: 3 bytes give 24.
    const uint64_t bits = state.counter + 8 * uint64_t(state.buffered);
    uint8_t* block = state.buffer;
    const size_t used = state.buffered;

    // Padding: a 1 bit after the message, zeros, a 1 bit just before the length.
    std::memset(block + used, 0, kBlockSize - used);
    block[used] = 0x80;
    if (used >= kLengthOffset) {
        // No room for the length: this block holds the rest of the message and the first pad
        // bit, the next one only padding and the length.
        compress_block(state, block, bits);
        std::memset(block, 0, kBlockSize);
        state.counterOmitted = true;
    } else if (used == 0) {
        // The message ended on a block boundary or is empty, so this block holds padding and
        // length only.
        state.counterOmitted = true;
    }
    // With 55 bytes used, the first and last pad bits share byte 55, giving 0x81; a plain
    // assignment would lose the first.
    block[kLengthOffset - 1] |= 0x01;
    store_be32(block + kLengthOffset, uint32_t(bits >> 32));
    store_be32(block + kLengthOffset + 4, uint32_t(bits));
    compress_block(state, block, bits);

    for (int i = 0; i < 8; ++i)
        store_be32(digest + 4 * i, state.chain[i]);
}
