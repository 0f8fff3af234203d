// Keyed 64-bit packet hashes of the data datagrams, selectable per channel by the mode number
// the handshake agrees on. None of them allocates: every hash state lives on the stack.
#pragma once

#include <cstddef>
#include <cstdint>

// (data, length, key, key length) -> value; a null key or a key length of 0 means no key. Where
// a function makes bytes b0..b7 the value is their little-endian reading.
using PacketHashFunction = uint64_t (*)(const uint8_t* data, size_t length, const uint8_t* key,
                                        size_t keyLength);

// The handshake's "hmac" numbers; any other number means SHA-256.
enum PacketHashMode : int {
    kHashSha256 = 0,
    kHashBlake256 = 1,
    kHashBlake3 = 2,
    kHashNone = 3,
    kHashSimple = 4,
    kHashPoly1305 = 5,
};

// SHA-256 of data || key, the four 8-byte quarters of the digest XORed together.
uint64_t packet_hash_sha256(const uint8_t* data, size_t length, const uint8_t* key,
                            size_t keyLength);
// First 8 bytes of BLAKE-256 of data || key.
uint64_t packet_hash_blake256(const uint8_t* data, size_t length, const uint8_t* key,
                              size_t keyLength);
// 8-byte BLAKE3 output of data || key.
uint64_t packet_hash_blake3(const uint8_t* data, size_t length, const uint8_t* key,
                            size_t keyLength);
uint64_t packet_hash_none(const uint8_t* data, size_t length, const uint8_t* key, size_t keyLength);
// Byte-wise keyed checksum; the key's last byte never takes part.
uint64_t packet_hash_simple(const uint8_t* data, size_t length, const uint8_t* key,
                            size_t keyLength);
// Poly1305 tag of the data under the 32 bytes at key, its halves XORed. A key length of 16 or
// more reads all 32 bytes whatever the length says; shorter keys fall back to the SHA-256 fold.
uint64_t packet_hash_poly1305(const uint8_t* data, size_t length, const uint8_t* key,
                              size_t keyLength);

PacketHashFunction select_packet_hash(int mode);

// SHA-256 of first || second; second is skipped when null or empty.
void sha256_two_parts(uint8_t output[32], const uint8_t* first, size_t firstLength,
                      const uint8_t* second, size_t secondLength);
