// SHA-1 of FIPS 180-4 for the handshakes that prove a shared text (channel authentication,
// WebSocket accept value); kept apart from the TLS library on purpose.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

constexpr size_t kSha1BlockBytes = 64;
constexpr size_t kSha1DigestBytes = 20;

using Sha1Digest = std::array<uint8_t, kSha1DigestBytes>;

// The compression function: folds one 64-byte block into the five state words.
void sha1_transform(uint32_t state[5], const uint8_t block[kSha1BlockBytes]);

Sha1Digest sha1(const void* bytes, size_t length);
