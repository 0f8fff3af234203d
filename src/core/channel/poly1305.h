// Poly1305 one-time authenticator (RFC 8439) on 64-bit limbs of 44, 44 and 42 bits, four blocks per
// step.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t kPoly1305KeySize = 32;
constexpr size_t kPoly1305TagSize = 16;

// r from key bytes 0-15 (clamped), s from key bytes 16-31.
void poly1305_auth(uint8_t tag[kPoly1305TagSize], const uint8_t* message, size_t length,
                   const uint8_t key[kPoly1305KeySize]);

// Constant time: all byte differences are combined before the single decision.
bool poly1305_verify(const uint8_t a[kPoly1305TagSize], const uint8_t b[kPoly1305TagSize]);
