// The arithmetic forms behind poly1305_auth. Each absorbs whole 16-byte blocks (fullBlocks: with
// the 2^128 bit; a padded last block goes without) and then writes the tag.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "channel/poly1305.h"

constexpr size_t kPoly1305BlockSize = 16;

// Five limbs of 26 bits; every product of two limbs fits 64 bits with room for the sums.
class Poly1305Limb26 {
  public:
    explicit Poly1305Limb26(const uint8_t key[kPoly1305KeySize]);
    void blocks(const uint8_t* m, size_t count, bool fullBlocks);
    void finish(uint8_t tag[kPoly1305TagSize]);

    struct Limbs {
        uint32_t l[5];
    };
    // a * b mod p, each limb below 2^26 + 2^12 (not fully reduced).
    static Limbs multiply(const Limbs& a, const Limbs& b);

  protected:
    // Sums of limb products (each below 2^61) carried into h_.
    void carryInto(const uint64_t d[5]);

    Limbs r_;
    Limbs h_{};
    const uint8_t* s_;
};

#if TARVIK_POLY1305_AVX2
// The 26-bit form with a long message absorbed four lanes at a time in AVX2 registers.
class Poly1305Avx2 : public Poly1305Limb26 {
  public:
    using Poly1305Limb26::Poly1305Limb26;
    // The whole message, once, before finish.
    void message(const uint8_t* m, size_t length);
};
#endif

#if TARVIK_POLY1305_NEON
// The 26-bit form with a long message absorbed two lanes at a time in NEON registers.
class Poly1305Neon : public Poly1305Limb26 {
  public:
    using Poly1305Limb26::Poly1305Limb26;
    // The whole message, once, before finish.
    void message(const uint8_t* m, size_t length);
};
#endif

// Whole blocks with the 2^128 bit, then a short rest padded with a 1 byte instead.
template <class Form>
void poly1305_absorb(Form& form, const uint8_t* m, size_t length) {
    const size_t full = length / kPoly1305BlockSize;
    form.blocks(m, full, true);
    const size_t rest = length % kPoly1305BlockSize;
    if (rest > 0) {
        uint8_t last[kPoly1305BlockSize] = {};
        std::memcpy(last, m + full * kPoly1305BlockSize, rest);
        last[rest] = 1;
        form.blocks(last, 1, false);
    }
}

#if TARVIK_POLY1305_LIMB44
// Three limbs of 44, 44 and 42 bits with 128-bit products; four blocks per step.
class Poly1305Limb44 {
  public:
    explicit Poly1305Limb44(const uint8_t key[kPoly1305KeySize]);
    void blocks(const uint8_t* m, size_t count, bool fullBlocks);
    void finish(uint8_t tag[kPoly1305TagSize]);

    struct Limbs {
        uint64_t l0, l1, l2;
    };
    // A power of r with its limbs times 20, for the products that wrap.
    struct Power {
        uint64_t r0, r1, r2, s1, s2;
        explicit Power(const Limbs& r);
    };

  private:
    Power power1_, power2_, power3_, power4_;  // r, r^2, r^3, r^4
    Limbs h_{0, 0, 0};
    const uint8_t* s_;
};
#endif
