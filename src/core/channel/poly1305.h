// Poly1305 one-time authenticator (RFC 8439). Two forms give the same tags: 44-bit limbs with
// 128-bit products, four blocks per step, where the compiler has 128-bit integers (64-bit CPUs),
// and 26-bit limbs with 64-bit products everywhere else (the unit's 32-bit ARM). The choice is
// made at compile time; both are built where both can be, so that tests hold them to the same
// answers.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t kPoly1305KeySize = 32;
constexpr size_t kPoly1305TagSize = 16;

#if defined(__SIZEOF_INT128__)
#define TARVIK_POLY1305_LIMB44 1
#else
#define TARVIK_POLY1305_LIMB44 0
#endif

// r from key bytes 0-15 (clamped), s from key bytes 16-31.
void poly1305_auth(uint8_t tag[kPoly1305TagSize], const uint8_t* message, size_t length,
                   const uint8_t key[kPoly1305KeySize]);

// The form poly1305_auth uses: "44-bit limbs" or "26-bit limbs".
const char* poly1305_form();

// Each form on its own.
void poly1305_auth_limb26(uint8_t tag[kPoly1305TagSize], const uint8_t* message, size_t length,
                          const uint8_t key[kPoly1305KeySize]);
#if TARVIK_POLY1305_LIMB44
void poly1305_auth_limb44(uint8_t tag[kPoly1305TagSize], const uint8_t* message, size_t length,
                          const uint8_t key[kPoly1305KeySize]);
#endif

// Constant time: all byte differences are combined before the single decision.
bool poly1305_verify(const uint8_t a[kPoly1305TagSize], const uint8_t b[kPoly1305TagSize]);
