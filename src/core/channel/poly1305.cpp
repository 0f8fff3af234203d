#include "channel/poly1305.h"

#include <cstring>

#include "base/byteorder.h"

namespace {

using u128 = unsigned __int128;

constexpr size_t kBlockSize = 16;
constexpr size_t kLanes = 4;  // blocks per step of the main loop
constexpr uint64_t kMask44 = (uint64_t(1) << 44) - 1;
constexpr uint64_t kMask42 = (uint64_t(1) << 42) - 1;
constexpr uint64_t kFullBlockBit = uint64_t(1) << 40;  // 2^128 in the top limb (2^88 * 2^40)

// Numbers mod 2^130 - 5 as three limbs of 44, 44 and 42 bits, not fully reduced. Limb products
// above 2^130 fold back through 2^130 = 5 (mod p): a factor 20 at the limb they wrap to.
struct Limbs {
    uint64_t l0, l1, l2;
};

// A power of r with its limbs times 20, for the products that wrap.
struct Power {
    uint64_t r0, r1, r2, s1, s2;

    explicit Power(const Limbs& r) : r0(r.l0), r1(r.l1), r2(r.l2), s1(r.l1 * 20), s2(r.l2 * 20) {}
};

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

inline Limbs load_block(const uint8_t* m, uint64_t topBit) {
    const uint64_t t0 = load_le64(m);
    const uint64_t t1 = load_le64(m + 8);
    return {t0 & kMask44, (t0 >> 44 | t1 << 20) & kMask44, (t1 >> 24 & kMask42) | topBit};
}

inline Limbs add(const Limbs& a, const Limbs& b) {
    return {a.l0 + b.l0, a.l1 + b.l1, a.l2 + b.l2};
}

struct Poly1305 {
    Limbs r;
    Power power1, power2, power3, power4;  // r, r^2, r^3, r^4
    Limbs h{0, 0, 0};

    explicit Poly1305(const uint8_t* key)
        : r(clamped(key)),
          power1(r),
          power2(multiply(r, power1)),
          power3(multiply(r, power2)),
          power4(multiply(limbs(power2), power2)) {}

    // h = (h + m) * r mod p for each 16-byte block; topBit is 2^128 for full blocks. Four
    // blocks at a time as (h + m1) r^4 + m2 r^3 + m3 r^2 + m4 r: independent products, one
    // carry chain.
    void blocks(const uint8_t* m, size_t count, uint64_t topBit) {
        Limbs a = h;
        for (; count >= kLanes; count -= kLanes, m += kLanes * kBlockSize) {
            Wide w;
            w.addProduct(add(a, load_block(m, topBit)), power4);
            w.addProduct(load_block(m + kBlockSize, topBit), power3);
            w.addProduct(load_block(m + 2 * kBlockSize, topBit), power2);
            w.addProduct(load_block(m + 3 * kBlockSize, topBit), power1);
            a = w.reduce();
        }
        for (; count > 0; --count, m += kBlockSize)
            a = multiply(add(a, load_block(m, topBit)), power1);
        h = a;
    }

    void finish(uint8_t tag[kPoly1305TagSize], const uint8_t* s) {
        // Full carry, then subtract p once if h >= p, without a branch on the value.
        uint64_t h0 = h.l0, h1 = h.l1, h2 = h.l2;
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
        const u128 f = u128(h0 | h1 << 44) + load_le64(s);
        store_le64(tag, uint64_t(f));
        store_le64(tag + 8, (h1 >> 20 | h2 << 24) + load_le64(s + 8) + uint64_t(f >> 64));
    }

  private:
    static Limbs clamped(const uint8_t* key) {
        // Clamping clears the bits RFC 8439 requires to be zero.
        const uint64_t t0 = load_le64(key) & 0x0ffffffc0fffffff;
        const uint64_t t1 = load_le64(key + 8) & 0x0ffffffc0ffffffc;
        return {t0 & kMask44, (t0 >> 44 | t1 << 20) & kMask44, t1 >> 24 & kMask42};
    }
    static Limbs limbs(const Power& p) { return {p.r0, p.r1, p.r2}; }
};

}  // namespace

void poly1305_auth(uint8_t tag[kPoly1305TagSize], const uint8_t* message, size_t length,
                   const uint8_t key[kPoly1305KeySize]) {
    Poly1305 poly(key);
    const size_t full = length / kBlockSize;
    poly.blocks(message, full, kFullBlockBit);
    const size_t rest = length % kBlockSize;
    if (rest > 0) {
        // A short last block gets a 1 byte after it instead of the 2^128 bit.
        uint8_t last[kBlockSize] = {};
        std::memcpy(last, message + full * kBlockSize, rest);
        last[rest] = 1;
        poly.blocks(last, 1, 0);
    }
    poly.finish(tag, key + 16);
}

bool poly1305_verify(const uint8_t a[kPoly1305TagSize], const uint8_t b[kPoly1305TagSize]) {
    uint32_t difference = 0;
    for (size_t i = 0; i < kPoly1305TagSize; ++i)
        difference |= uint32_t(a[i] ^ b[i]);
    return difference == 0;
}
