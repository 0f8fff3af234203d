#include "base/byteorder.h"
#include "channel/poly1305forms.h"

namespace {

using Limbs = Poly1305Limb26::Limbs;

constexpr uint32_t kMask26 = (uint32_t(1) << 26) - 1;
constexpr uint32_t kFullBlockBit = uint32_t(1) << 24;  // 2^128 in the top limb (2^104 * 2^24)

Limbs times5(const Limbs& r) {
    return {{r.l[0] * 5, r.l[1] * 5, r.l[2] * 5, r.l[3] * 5, r.l[4] * 5}};
}

// Limb products that pass 2^130 fold back as 2^130 = 5 (mod p): s holds r's limbs times 5.
// With h limbs below 2^27.01 and s limbs below 2^28.4, a sum of five products stays below 2^58.
inline void products(const Limbs& h, const Limbs& r, const Limbs& s, uint64_t d[5]) {
    const uint64_t h0 = h.l[0], h1 = h.l[1], h2 = h.l[2], h3 = h.l[3], h4 = h.l[4];
    d[0] = h0 * r.l[0] + h1 * s.l[4] + h2 * s.l[3] + h3 * s.l[2] + h4 * s.l[1];
    d[1] = h0 * r.l[1] + h1 * r.l[0] + h2 * s.l[4] + h3 * s.l[3] + h4 * s.l[2];
    d[2] = h0 * r.l[2] + h1 * r.l[1] + h2 * r.l[0] + h3 * s.l[4] + h4 * s.l[3];
    d[3] = h0 * r.l[3] + h1 * r.l[2] + h2 * r.l[1] + h3 * r.l[0] + h4 * s.l[4];
    d[4] = h0 * r.l[4] + h1 * r.l[3] + h2 * r.l[2] + h3 * r.l[1] + h4 * r.l[0];
}

// One carry pass over sums below 2^62: limbs end below 2^26, limb 1 below 2^26 + 2^14.
inline Limbs carried(const uint64_t d[5]) {
    const uint64_t d1 = d[1] + (d[0] >> 26);
    const uint64_t d2 = d[2] + (d1 >> 26);
    const uint64_t d3 = d[3] + (d2 >> 26);
    const uint64_t d4 = d[4] + (d3 >> 26);
    const uint64_t h0 = (d[0] & kMask26) + (d4 >> 26) * 5;
    return {{uint32_t(h0) & kMask26, uint32_t(d1 & kMask26) + uint32_t(h0 >> 26),
             uint32_t(d2) & kMask26, uint32_t(d3) & kMask26, uint32_t(d4) & kMask26}};
}

}  // namespace

// Limb i holds bits 26i to 26i+25. r is clamped as RFC 8439 requires while it is split.
Poly1305Limb26::Poly1305Limb26(const uint8_t key[kPoly1305KeySize]) : s_(key + 16) {
    r_.l[0] = load_le32(key) & 0x3ffffff;
    r_.l[1] = (load_le32(key + 3) >> 2) & 0x3ffff03;
    r_.l[2] = (load_le32(key + 6) >> 4) & 0x3ffc0ff;
    r_.l[3] = (load_le32(key + 9) >> 6) & 0x3f03fff;
    r_.l[4] = (load_le32(key + 12) >> 8) & 0x00fffff;
}

Limbs Poly1305Limb26::multiply(const Limbs& a, const Limbs& b) {
    uint64_t d[5];
    products(a, b, times5(b), d);
    return carried(d);
}

void Poly1305Limb26::carryInto(const uint64_t d[5]) {
    h_ = carried(d);
}

// h = (h + m) * r mod p for each block.
void Poly1305Limb26::blocks(const uint8_t* m, size_t count, bool fullBlocks) {
    const uint32_t topBit = fullBlocks ? kFullBlockBit : 0;
    const Limbs s = times5(r_);
    Limbs h = h_;
    for (; count > 0; --count, m += kPoly1305BlockSize) {
        h.l[0] += load_le32(m) & kMask26;
        h.l[1] += (load_le32(m + 3) >> 2) & kMask26;
        h.l[2] += (load_le32(m + 6) >> 4) & kMask26;
        h.l[3] += (load_le32(m + 9) >> 6) & kMask26;
        h.l[4] += (load_le32(m + 12) >> 8) | topBit;
        uint64_t d[5];
        products(h, r_, s, d);
        h = carried(d);
    }
    h_ = h;
}

void Poly1305Limb26::finish(uint8_t tag[kPoly1305TagSize]) {
    // Full carry, then subtract p once if h >= p, without a branch on the value.
    uint32_t h[5] = {h_.l[0], h_.l[1], h_.l[2], h_.l[3], h_.l[4]};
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
