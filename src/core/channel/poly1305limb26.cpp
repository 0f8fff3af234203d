#include "base/byteorder.h"
#include "channel/poly1305forms.h"

namespace {

constexpr uint32_t kMask26 = (uint32_t(1) << 26) - 1;
constexpr uint32_t kFullBlockBit = uint32_t(1) << 24;  // 2^128 in the top limb (2^104 * 2^24)

}  // namespace

// Limb i holds bits 26i to 26i+25. r is clamped as RFC 8439 requires while it is split.
Poly1305Limb26::Poly1305Limb26(const uint8_t key[kPoly1305KeySize]) : s_(key + 16) {
    r_[0] = load_le32(key) & 0x3ffffff;
    r_[1] = (load_le32(key + 3) >> 2) & 0x3ffff03;
    r_[2] = (load_le32(key + 6) >> 4) & 0x3ffc0ff;
    r_[3] = (load_le32(key + 9) >> 6) & 0x3f03fff;
    r_[4] = (load_le32(key + 12) >> 8) & 0x00fffff;
    for (int i = 0; i < 5; ++i)
        r5_[i] = r_[i] * 5;
}

// h = (h + m) * r mod p. Limb products that pass 2^130 fold back as 2^130 = 5 (mod p). With h
// limbs below 2^27 and r limbs (times 5) below 2^29, a sum of five products stays below 2^59.
void Poly1305Limb26::blocks(const uint8_t* m, size_t count, bool fullBlocks) {
    const uint32_t topBit = fullBlocks ? kFullBlockBit : 0;
    const uint32_t r0 = r_[0], r1 = r_[1], r2 = r_[2], r3 = r_[3], r4 = r_[4];
    const uint32_t s1 = r5_[1], s2 = r5_[2], s3 = r5_[3], s4 = r5_[4];
    uint32_t h0 = h_[0], h1 = h_[1], h2 = h_[2], h3 = h_[3], h4 = h_[4];
    for (; count > 0; --count, m += kPoly1305BlockSize) {
        h0 += load_le32(m) & kMask26;
        h1 += (load_le32(m + 3) >> 2) & kMask26;
        h2 += (load_le32(m + 6) >> 4) & kMask26;
        h3 += (load_le32(m + 9) >> 6) & kMask26;
        h4 += (load_le32(m + 12) >> 8) | topBit;

        const uint64_t d0 = uint64_t(h0) * r0 + uint64_t(h1) * s4 + uint64_t(h2) * s3 +
                            uint64_t(h3) * s2 + uint64_t(h4) * s1;
        uint64_t d1 = uint64_t(h0) * r1 + uint64_t(h1) * r0 + uint64_t(h2) * s4 +
                      uint64_t(h3) * s3 + uint64_t(h4) * s2;
        uint64_t d2 = uint64_t(h0) * r2 + uint64_t(h1) * r1 + uint64_t(h2) * r0 +
                      uint64_t(h3) * s4 + uint64_t(h4) * s3;
        uint64_t d3 = uint64_t(h0) * r3 + uint64_t(h1) * r2 + uint64_t(h2) * r1 +
                      uint64_t(h3) * r0 + uint64_t(h4) * s4;
        uint64_t d4 = uint64_t(h0) * r4 + uint64_t(h1) * r3 + uint64_t(h2) * r2 +
                      uint64_t(h3) * r1 + uint64_t(h4) * r0;

        h0 = uint32_t(d0) & kMask26;
        d1 += d0 >> 26;
        h1 = uint32_t(d1) & kMask26;
        d2 += d1 >> 26;
        h2 = uint32_t(d2) & kMask26;
        d3 += d2 >> 26;
        h3 = uint32_t(d3) & kMask26;
        d4 += d3 >> 26;
        h4 = uint32_t(d4) & kMask26;
        h0 += uint32_t(d4 >> 26) * 5;
        h1 += h0 >> 26;
        h0 &= kMask26;
    }
    h_[0] = h0;
    h_[1] = h1;
    h_[2] = h2;
    h_[3] = h3;
    h_[4] = h4;
}

void Poly1305Limb26::finish(uint8_t tag[kPoly1305TagSize]) {
    // Full carry, then subtract p once if h >= p, without a branch on the value.
    uint32_t h[5] = {h_[0], h_[1], h_[2], h_[3], h_[4]};
    for (int i = 1; i < 5; ++i) {
        h[i] += h[i - 1] >> 26;
        h[i - 1] &= kMask26;
    }
    h[0] += (h[4] >> 26) * 5;
    h[4] &= kMask26;
    h[1] += h[0] >> 26;
    h[0] &= kMask26;

    uint32_t g[5];
    uint32_t carry = 5;
    for (int i = 0; i < 5; ++i) {
        g[i] = h[i] + carry;
        carry = g[i] >> 26;
        g[i] &= kMask26;
    }
    g[4] |= carry << 26;
    g[4] -= uint32_t(1) << 26;
    const uint32_t useG = (g[4] >> 31) - 1;  // all ones when h + 5 - 2^130 did not go negative
    for (int i = 0; i < 5; ++i)
        h[i] = (h[i] & ~useG) | (g[i] & useG);

    // h mod 2^128 as four 32-bit words, plus s.
    const uint32_t w[4] = {h[0] | h[1] << 26, h[1] >> 6 | h[2] << 20, h[2] >> 12 | h[3] << 14,
                           h[3] >> 18 | h[4] << 8};
    uint64_t f = 0;
    for (int i = 0; i < 4; ++i) {
        f += uint64_t(w[i]) + load_le32(s_ + 4 * i);
        store_le32(tag + 4 * i, uint32_t(f));
        f >>= 32;
    }
}
