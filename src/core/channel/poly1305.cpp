#include "channel/poly1305.h"

#include <cstring>

namespace {

constexpr size_t kBlockSize = 16;
constexpr uint32_t kLimbMask = 0x3ffffff;     // 26 bits
constexpr uint32_t kFullBlockBit = 1u << 24;  // 2^128 in the top limb

inline uint32_t load_le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline uint64_t wide(uint32_t a, uint32_t b) {
    return uint64_t(a) * b;
}

inline void store_le32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

struct Poly1305 {
    uint32_t r[5];
    uint32_t h[5];

    explicit Poly1305(const uint8_t* key) : h{} {
        // Clamping clears the bits RFC 8439 requires to be zero.
        r[0] = load_le32(key + 0) & 0x3ffffff;
        r[1] = (load_le32(key + 3) >> 2) & 0x3ffff03;
        r[2] = (load_le32(key + 6) >> 4) & 0x3ffc0ff;
        r[3] = (load_le32(key + 9) >> 6) & 0x3f03fff;
        r[4] = (load_le32(key + 12) >> 8) & 0x00fffff;
    }

    // h = (h + block) * r mod 2^130 - 5
    void block(const uint8_t* m, uint32_t topBit) {
        const uint32_t s1 = r[1] * 5, s2 = r[2] * 5, s3 = r[3] * 5, s4 = r[4] * 5;
        const uint32_t h0 = h[0] + (load_le32(m + 0) & kLimbMask);
        const uint32_t h1 = h[1] + ((load_le32(m + 3) >> 2) & kLimbMask);
        const uint32_t h2 = h[2] + ((load_le32(m + 6) >> 4) & kLimbMask);
        const uint32_t h3 = h[3] + ((load_le32(m + 9) >> 6) & kLimbMask);
        const uint32_t h4 = h[4] + ((load_le32(m + 12) >> 8) | topBit);

        // 32 x 32 -> 64-bit products: one multiply instruction each on 32-bit CPUs too.
        uint64_t d0 = wide(h0, r[0]) + wide(h1, s4) + wide(h2, s3) + wide(h3, s2) + wide(h4, s1);
        uint64_t d1 = wide(h0, r[1]) + wide(h1, r[0]) + wide(h2, s4) + wide(h3, s3) + wide(h4, s2);
        uint64_t d2 =
            wide(h0, r[2]) + wide(h1, r[1]) + wide(h2, r[0]) + wide(h3, s4) + wide(h4, s3);
        uint64_t d3 =
            wide(h0, r[3]) + wide(h1, r[2]) + wide(h2, r[1]) + wide(h3, r[0]) + wide(h4, s4);
        uint64_t d4 =
            wide(h0, r[4]) + wide(h1, r[3]) + wide(h2, r[2]) + wide(h3, r[1]) + wide(h4, r[0]);

        d1 += d0 >> 26;
        d2 += d1 >> 26;
        d3 += d2 >> 26;
        d4 += d3 >> 26;
        uint32_t h0n = uint32_t(d0) & kLimbMask;
        h[1] = uint32_t(d1) & kLimbMask;
        h[2] = uint32_t(d2) & kLimbMask;
        h[3] = uint32_t(d3) & kLimbMask;
        h[4] = uint32_t(d4) & kLimbMask;
        h0n += uint32_t(d4 >> 26) * 5;  // 2^130 = 5 (mod p)
        h[1] += h0n >> 26;
        h[0] = h0n & kLimbMask;
    }

    void finish(uint8_t tag[kPoly1305TagSize], const uint8_t* s) {
        // Full carry, then subtract p once if h >= p, without a branch on the value.
        uint32_t c = h[1] >> 26;
        h[1] &= kLimbMask;
        for (int i = 2; i < 5; ++i) {
            h[i] += c;
            c = h[i] >> 26;
            h[i] &= kLimbMask;
        }
        h[0] += c * 5;
        c = h[0] >> 26;
        h[0] &= kLimbMask;
        h[1] += c;

        uint32_t g[5];
        g[0] = h[0] + 5;
        c = g[0] >> 26;
        g[0] &= kLimbMask;
        for (int i = 1; i < 4; ++i) {
            g[i] = h[i] + c;
            c = g[i] >> 26;
            g[i] &= kLimbMask;
        }
        g[4] = h[4] + c - (1u << 26);

        const uint32_t useG = (g[4] >> 31) - 1;  // all ones when h + 5 - 2^130 did not go negative
        for (int i = 0; i < 5; ++i)
            h[i] = (h[i] & ~useG) | (g[i] & useG);

        // h mod 2^128 as four 32-bit words, plus s.
        const uint32_t w0 = h[0] | h[1] << 26;
        const uint32_t w1 = h[1] >> 6 | h[2] << 20;
        const uint32_t w2 = h[2] >> 12 | h[3] << 14;
        const uint32_t w3 = h[3] >> 18 | h[4] << 8;
        uint64_t f = uint64_t(w0) + load_le32(s + 0);
        store_le32(tag + 0, uint32_t(f));
        f = uint64_t(w1) + load_le32(s + 4) + (f >> 32);
        store_le32(tag + 4, uint32_t(f));
        f = uint64_t(w2) + load_le32(s + 8) + (f >> 32);
        store_le32(tag + 8, uint32_t(f));
        f = uint64_t(w3) + load_le32(s + 12) + (f >> 32);
        store_le32(tag + 12, uint32_t(f));
    }
};

}  // namespace

void poly1305_auth(uint8_t tag[kPoly1305TagSize], const uint8_t* message, size_t length,
                   const uint8_t key[kPoly1305KeySize]) {
    Poly1305 poly(key);
    for (; length >= kBlockSize; message += kBlockSize, length -= kBlockSize)
        poly.block(message, kFullBlockBit);
    if (length > 0) {
        // A short last block gets a 1 byte after it instead of the 2^128 bit.
        uint8_t last[kBlockSize] = {};
        std::memcpy(last, message, length);
        last[length] = 1;
        poly.block(last, 0);
    }
    poly.finish(tag, key + 16);
}

bool poly1305_verify(const uint8_t a[kPoly1305TagSize], const uint8_t b[kPoly1305TagSize]) {
    uint32_t difference = 0;
    for (size_t i = 0; i < kPoly1305TagSize; ++i)
        difference |= uint32_t(a[i] ^ b[i]);
    return difference == 0;
}
