#include <cstring>

#include "base/byteorder.h"
#include "channel/poly1305forms.h"

#if TARVIK_POLY1305_LIMB44

namespace {

using u128 = unsigned __int128;
using Limbs = Poly1305Limb44::Limbs;
using Power = Poly1305Limb44::Power;

constexpr size_t kLanes = 4;  // blocks per step of the main loop
constexpr uint64_t kMask44 = (uint64_t(1) << 44) - 1;
constexpr uint64_t kMask42 = (uint64_t(1) << 42) - 1;
constexpr uint64_t kFullBlockBit = uint64_t(1) << 40;  // 2^128 in the top limb (2^88 * 2^40)

// Numbers mod 2^130 - 5 as three limbs of 44, 44 and 42 bits, not fully reduced. Limb products
// above 2^130 fold back through 2^130 = 5 (mod p): a factor 20 at the limb they wrap to.

// Sums of up to four products of a 45-bit and a 49-bit limb: far below 2^128.
struct Wide {
    u128 d0 = 0, d1 = 0, d2 = 0;

    void addProduct(const Limbs& a, const Power& p) {
        d0 += u128(a.l0) * p.r0 + u128(a.l1) * p.s2 + u128(a.l2) * p.s1;
        d1 += u128(a.l0) * p.r1 + u128(a.l1) * p.r0 + u128(a.l2) * p.s2;
        d2 += u128(a.l0) * p.r2 + u128(a.l1) * p.r1 + u128(a.l2) * p.r0;
    }

    Limbs reduce() const {
        Limbs h;
        const u128 e1 = d1 + uint64_t(d0 >> 44);
        const u128 e2 = d2 + uint64_t(e1 >> 44);
        h.l0 = (uint64_t(d0) & kMask44) + uint64_t(e2 >> 42) * 5;
        h.l1 = (uint64_t(e1) & kMask44) + (h.l0 >> 44);
        h.l0 &= kMask44;
        h.l2 = uint64_t(e2) & kMask42;
        return h;
    }
};

inline Limbs multiply(const Limbs& a, const Power& p) {
    Wide w;
    w.addProduct(a, p);
    return w.reduce();
}

inline Limbs limbs(const Power& p) {
    return {p.r0, p.r1, p.r2};
}

inline Limbs load_block(const uint8_t* m, uint64_t topBit) {
    const uint64_t t0 = load_le64(m);
    const uint64_t t1 = load_le64(m + 8);
    return {t0 & kMask44, (t0 >> 44 | t1 << 20) & kMask44, (t1 >> 24 & kMask42) | topBit};
}

inline Limbs add(const Limbs& a, const Limbs& b) {
    return {a.l0 + b.l0, a.l1 + b.l1, a.l2 + b.l2};
}

Limbs clamped(const uint8_t* key) {
    // Clamping clears the bits RFC 8439 requires to be zero.
    const uint64_t t0 = load_le64(key) & 0x0ffffffc0fffffff;
    const uint64_t t1 = load_le64(key + 8) & 0x0ffffffc0ffffffc;
    return {t0 & kMask44, (t0 >> 44 | t1 << 20) & kMask44, t1 >> 24 & kMask42};
}

}  // namespace

Poly1305Limb44::Power::Power(const Limbs& r)
    : r0(r.l0), r1(r.l1), r2(r.l2), s1(r.l1 * 20), s2(r.l2 * 20) {}

Poly1305Limb44::Poly1305Limb44(const uint8_t key[kPoly1305KeySize])
    : power1_(clamped(key)),
      power2_(multiply(limbs(power1_), power1_)),
      power3_(multiply(limbs(power1_), power2_)),
      power4_(multiply(limbs(power2_), power2_)),
      s_(key + 16) {}

// h = (h + m) * r mod p for each block. Four blocks at a time as (h + m1) r^4 + m2 r^3 + m3 r^2 +
// m4 r: independent products, one carry chain.
void Poly1305Limb44::blocks(const uint8_t* m, size_t count, bool fullBlocks) {
    const uint64_t topBit = fullBlocks ? kFullBlockBit : 0;
    Limbs a = h_;
    for (; count >= kLanes; count -= kLanes, m += kLanes * kPoly1305BlockSize) {
        Wide w;
        w.addProduct(add(a, load_block(m, topBit)), power4_);
        w.addProduct(load_block(m + kPoly1305BlockSize, topBit), power3_);
        w.addProduct(load_block(m + 2 * kPoly1305BlockSize, topBit), power2_);
        w.addProduct(load_block(m + 3 * kPoly1305BlockSize, topBit), power1_);
        a = w.reduce();
    }
    for (; count > 0; --count, m += kPoly1305BlockSize)
        a = multiply(add(a, load_block(m, topBit)), power1_);
    h_ = a;
}

void Poly1305Limb44::finish(uint8_t tag[kPoly1305TagSize]) {
    // Full carry, then subtract p once if h >= p, without a branch on the value.
    uint64_t h0 = h_.l0, h1 = h_.l1, h2 = h_.l2;
    for (int pass = 0; pass < 2; ++pass) {
        h2 += h1 >> 44;
        h1 &= kMask44;
        h0 += (h2 >> 42) * 5;
        h2 &= kMask42;
        h1 += h0 >> 44;
        h0 &= kMask44;
    }
    uint64_t g0 = h0 + 5;
    uint64_t g1 = h1 + (g0 >> 44);
    g0 &= kMask44;
    const uint64_t g2 = h2 + (g1 >> 44) - (uint64_t(1) << 42);
    g1 &= kMask44;
    const uint64_t useG = (g2 >> 63) - 1;  // all ones when h + 5 - 2^130 did not go negative
    h0 = (h0 & ~useG) | (g0 & useG);
    h1 = (h1 & ~useG) | (g1 & useG);
    h2 = (h2 & ~useG) | (g2 & useG);

    // h mod 2^128 plus s.
    const u128 f = u128(h0 | h1 << 44) + load_le64(s_);
    store_le64(tag, uint64_t(f));
    store_le64(tag + 8, (h1 >> 20 | h2 << 24) + load_le64(s_ + 8) + uint64_t(f >> 64));
}

#endif
