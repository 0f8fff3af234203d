/*
 * Computes SHA-256 digests incrementally and offers a helper that hashes one string to hex.
 * update() gathers input in buffer_ and hands each full 64-byte block to compress(), which folds
 * it into hash_. final() appends the padding and the message length, compresses what is left,
 * writes out hash_ and resets the object for the next message. Between calls fill_ stays below the
 * block size, which final() relies on when it stores its first padding byte.
 */
#include "tesmor/sha256.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr std::array<uint32_t, 64> kRound = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

constexpr std::array<uint32_t, 8> kInitial = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                              0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// n must lie between 1 and 31, since a shift by 32 would be undefined; the callers pass 2 to 25.
uint32_t rotr(uint32_t x, int n) {
    return (x >> n) | (x << (32 - n));
}

uint32_t load_be32(const uint8_t* p) {
    // Widening comes before the shift: as a plain int, a top byte of 0x80 or more shifted by 24
    // would reach the sign bit.
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

void store_be32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

}  // namespace

void sha256::init() {
    hash_ = kInitial;
    fill_ = 0;
    bits_low_ = 0;
    bits_high_ = 0;
}

void sha256::compress(const uint8_t* block) {
    uint32_t w[64];
    for (int i = 0; i < 16; ++i)
        w[i] = load_be32(block + 4 * i);
    // Expands the 16 message words to 64. A new word draws on those 2, 7, 15 and 16 places back,
    // so the order must be ascending.
    for (int i = 16; i < 64; ++i) {
        const uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        const uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = hash_[0], b = hash_[1], c = hash_[2], d = hash_[3];
    uint32_t e = hash_[4], f = hash_[5], g = hash_[6], h = hash_[7];
    for (int i = 0; i < 64; ++i) {
        const uint32_t s1 = rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25);
        const uint32_t ch = (e & f) ^ (~e & g);
        const uint32_t t1 = h + s1 + ch + kRound[static_cast<size_t>(i)] + w[i];
        const uint32_t s0 = rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22);
        const uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
        const uint32_t t2 = s0 + maj;
        // The shift runs from h down to a, so that each variable takes its neighbour's value
        // before that is overwritten.
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    hash_[0] += a;
    hash_[1] += b;
    hash_[2] += c;
    hash_[3] += d;
    hash_[4] += e;
    hash_[5] += f;
    hash_[6] += g;
    hash_[7] += h;
}

void sha256::update(const void* data, size_t count) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (count > 0) {
        const size_t take = std::min(count, kBlockBytes - fill_);
        std::memcpy(buffer_.data() + fill_, p, take);
        fill_ += take;
        p += take;
        count -= take;
        const uint32_t added = static_cast<uint32_t>(take) * 8;
        bits_low_ += added;
        // An unsigned sum smaller than its addend has wrapped, which is the carry into the high
        // word. One pass takes at most 64 bytes and so adds at most 512 bits.
        if (bits_low_ < added)
            ++bits_high_;
        if (fill_ == kBlockBytes) {
            compress(buffer_.data());
            fill_ = 0;
        }
    }
}

sha256::digest sha256::final() {
    const uint32_t low = bits_low_;
    const uint32_t high = bits_high_;
    constexpr size_t kLengthBytes = 8;
    buffer_[fill_++] = 0x80;
    // The length needs the last 8 bytes. After 55 leftover bytes the marker makes fill_ 56 and one
    // block suffices; after 56 it is 57, so this block is zero-filled and compressed and the
    // length goes into another.
    if (fill_ > kBlockBytes - kLengthBytes) {
        std::memset(buffer_.data() + fill_, 0, kBlockBytes - fill_);
        compress(buffer_.data());
        fill_ = 0;
    }
    std::memset(buffer_.data() + fill_, 0, kBlockBytes - kLengthBytes - fill_);
    store_be32(buffer_.data() + kBlockBytes - 8, high);
    store_be32(buffer_.data() + kBlockBytes - 4, low);
    compress(buffer_.data());
    digest out{};
    for (size_t i = 0; i < 8; ++i)
        store_be32(out.data() + 4 * i, hash_[i]);
    init();
    return out;
}

std::string sha256_hex(const std::string& text) {
    sha256 s;
    s.update(text.data(), text.size());
    const sha256::digest d = s.final();
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * d.size());
    for (const uint8_t b : d) {
        out += kDigits[b >> 4];
        out += kDigits[b & 0x0F];
    }
    return out;
}
