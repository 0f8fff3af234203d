// Poly1305 one-time authenticator (RFC 8439). All forms give the same tags:
// - 26-bit limbs with 64-bit products, portable (the unit's 32-bit ARM without NEON);
// - 44-bit limbs with 128-bit products, four blocks per step, where the compiler has 128-bit
//   integers (64-bit CPUs);
// - the 26-bit form with long messages in vector lanes: AVX2 on x86-64, NEON on 32-bit ARM.
// The vector forms are built where the compiler offers their instructions and chosen at run
// time where the CPU has them; every form built is kept for tests that hold them to the same
// answers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

constexpr size_t kPoly1305KeySize = 32;
constexpr size_t kPoly1305TagSize = 16;

#if defined(__SIZEOF_INT128__)
#define TARVIK_POLY1305_LIMB44 1
#else
#define TARVIK_POLY1305_LIMB44 0
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#define TARVIK_POLY1305_AVX2 1
#else
#define TARVIK_POLY1305_AVX2 0
#endif
#if defined(__arm__) && defined(__ARM_FP) && defined(__GNUC__) && !defined(__ARM_BIG_ENDIAN)
#define TARVIK_POLY1305_NEON 1
#else
#define TARVIK_POLY1305_NEON 0
#endif

using Poly1305Auth = void (*)(uint8_t tag[kPoly1305TagSize], const uint8_t* message, size_t length,
                              const uint8_t key[kPoly1305KeySize]);

// r from key bytes 0-15 (clamped), s from key bytes 16-31. The fastest form this CPU runs.
void poly1305_auth(uint8_t tag[kPoly1305TagSize], const uint8_t* message, size_t length,
                   const uint8_t key[kPoly1305KeySize]);

struct Poly1305Form {
    const char* name;  // "26-bit limbs", "44-bit limbs", "avx2", "neon"
    Poly1305Auth auth;
    bool runs;  // this CPU has the instructions
};

// Every form this build has, the portable one first.
std::span<const Poly1305Form> poly1305_forms();

// The name of the form poly1305_auth uses.
const char* poly1305_form();

// Constant time: all byte differences are combined before the single decision.
bool poly1305_verify(const uint8_t a[kPoly1305TagSize], const uint8_t b[kPoly1305TagSize]);
