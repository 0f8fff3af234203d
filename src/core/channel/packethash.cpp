#include "channel/packethash.h"

// The EVP digest interface allocates a context for every digest in OpenSSL 3.0; the low-level
// SHA-256 calls work on a stack state, which the per-datagram hashes need.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <blake3.h>

#include "base/byteorder.h"
#include "channel/blake256.h"
#include "channel/poly1305.h"

namespace {

constexpr size_t kHashSize = 8;

// Starting value of the simple checksum. The peer must use the same value, or every datagram
// of a channel in mode 4 fails its check.
constexpr uint64_t kSimpleHashStart = 0x5a17;

// Poly1305 needs 16 key bytes for r; shorter keys take the SHA-256 fold instead.
constexpr size_t kPoly1305MinKeyLength = 16;

inline bool has_key(const uint8_t* key, size_t keyLength) {
    return key != nullptr && keyLength > 0;
}

// The 8-byte words of a digest or tag, each read little-endian, XORed together.
uint64_t fold(const uint8_t* bytes, size_t size) {
    uint64_t value = 0;
    for (size_t i = 0; i < size; i += kHashSize)
        value ^= load_le64(bytes + i);
    return value;
}

}  // namespace

void sha256_two_parts(uint8_t output[32], const uint8_t* first, size_t firstLength,
                      const uint8_t* second, size_t secondLength) {
    SHA256_CTX context;
    SHA256_Init(&context);
    SHA256_Update(&context, first, firstLength);
    if (has_key(second, secondLength))
        SHA256_Update(&context, second, secondLength);
    SHA256_Final(output, &context);
}

uint64_t packet_hash_sha256(const uint8_t* data, size_t length, const uint8_t* key,
                            size_t keyLength) {
    uint8_t digest[SHA256_DIGEST_LENGTH];
    sha256_two_parts(digest, data, length, key, keyLength);
    return fold(digest, sizeof digest);
}

uint64_t packet_hash_blake256(const uint8_t* data, size_t length, const uint8_t* key,
                              size_t keyLength) {
    Blake256State state;
    blake256_init(state);
    blake256_update(state, data, length);
    if (has_key(key, keyLength))
        blake256_update(state, key, keyLength);
    uint8_t digest[kBlake256DigestSize];
    blake256_final(state, digest);
    return load_le64(digest);
}

uint64_t packet_hash_blake3(const uint8_t* data, size_t length, const uint8_t* key,
                            size_t keyLength) {
    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    blake3_hasher_update(&hasher, data, length);
    if (has_key(key, keyLength))
        blake3_hasher_update(&hasher, key, keyLength);
    uint8_t output[kHashSize];
    blake3_hasher_finalize(&hasher, output, sizeof output);
    return load_le64(output);
}

uint64_t packet_hash_none(const uint8_t*, size_t, const uint8_t*, size_t) {
    return 0;
}

uint64_t packet_hash_simple(const uint8_t* data, size_t length, const uint8_t* key,
                            size_t keyLength) {
    // The key's last byte never takes part, so a key of one byte (or none) adds nothing; the
    // index must not be taken modulo zero.
    const size_t usable = has_key(key, keyLength) ? keyLength - 1 : 0;
    uint64_t acc = kSimpleHashStart;
    uint8_t c = uint8_t(length ^ keyLength);
    for (size_t i = 0; i < length; ++i) {
        const uint8_t k = usable > 0 ? key[(c + i) % usable] : 0;
        c = k ^ data[i];
        acc = acc << 8 | c;
    }
    return acc;
}

uint64_t packet_hash_poly1305(const uint8_t* data, size_t length, const uint8_t* key,
                              size_t keyLength) {
    if (key == nullptr || keyLength < kPoly1305MinKeyLength)
        return packet_hash_sha256(data, length, key, keyLength);
    uint8_t tag[kPoly1305TagSize];
    poly1305_auth(tag, data, length, key);
    return fold(tag, sizeof tag);
}

PacketHashFunction select_packet_hash(int mode) {
    switch (mode) {
        case kHashBlake256:
            return packet_hash_blake256;
        case kHashBlake3:
            return packet_hash_blake3;
        case kHashNone:
            return packet_hash_none;
        case kHashSimple:
            return packet_hash_simple;
        case kHashPoly1305:
            return packet_hash_poly1305;
        default:
            return packet_hash_sha256;
    }
}
