#include "channel/packethash.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "channel/poly1305.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes text(const std::string& s) {
    return {s.begin(), s.end()};
}

Bytes concat(const Bytes& a, const Bytes& b) {
    Bytes joined = a;
    joined.insert(joined.end(), b.begin(), b.end());
    return joined;
}

uint64_t little_endian(const uint8_t* bytes) {
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i)
        value = value << 8 | bytes[i];
    return value;
}

uint64_t hash(PacketHashFunction function, const Bytes& data, const Bytes& key) {
    return function(data.data(), data.size(), key.empty() ? nullptr : key.data(), key.size());
}

// The fold written out from its definition over OpenSSL's digest of data || key.
uint64_t openssl_sha256_fold(const Bytes& data, const Bytes& key) {
    const Bytes message = concat(data, key);
    uint8_t d[32];
    unsigned length = 0;
    EXPECT_EQ(EVP_Digest(message.data(), message.size(), d, &length, EVP_sha256(), nullptr), 1);
    uint8_t f[8];
    for (int j = 0; j < 8; ++j)
        f[j] = d[j] ^ d[j + 8] ^ d[j + 16] ^ d[j + 24];
    return little_endian(f);
}

TEST(PacketHash, Sha256FoldAgreesWithOpenSsl) {
    std::mt19937 random(256);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<size_t> size(0, 1500);
    const size_t keyLengths[] = {0, 4, 8, 16, 32};
    for (int round = 0; round < 300; ++round) {
        Bytes data(round == 0 ? 0 : round == 1 ? 1500 : size(random));
        Bytes key(keyLengths[round % 5]);
        for (auto& b : data)
            b = uint8_t(byte(random));
        for (auto& b : key)
            b = uint8_t(byte(random));
        ASSERT_EQ(hash(packet_hash_sha256, data, key), openssl_sha256_fold(data, key))
            << "data " << data.size() << " key " << key.size();
    }
}

TEST(PacketHash, Sha256TwoPartsIsTheDigestOfBoth) {
    const Bytes first = text("local-session"), second = text("channel-session");
    uint8_t ours[32], theirs[32];
    unsigned length = 0;
    const Bytes both = concat(first, second);
    sha256_two_parts(ours, first.data(), first.size(), second.data(), second.size());
    EVP_Digest(both.data(), both.size(), theirs, &length, EVP_sha256(), nullptr);
    EXPECT_EQ(0, std::memcmp(ours, theirs, 32));

    sha256_two_parts(ours, first.data(), first.size(), nullptr, 5);
    EVP_Digest(first.data(), first.size(), theirs, &length, EVP_sha256(), nullptr);
    EXPECT_EQ(0, std::memcmp(ours, theirs, 32));
}

TEST(PacketHash, Blake3MatchesB3sum) {
    // Values printed by `b3sum --length 8` for the bytes of data || key.
    Bytes pattern(1500);
    for (size_t i = 0; i < pattern.size(); ++i)
        pattern[i] = uint8_t(i % 251);
    const struct {
        Bytes data, key;
        uint64_t value;  // b3sum's hex digits are b0..b7
    } cases[] = {
        {{}, {}, 0xa6a1f9f5b94913af},                                     // af1349b9f5f9a1a6
        {text("abc"), {}, 0x33514638acb33764},                            // 6437b3ac38465133
        {text("payload"), text("key-16-bytes-abc"), 0x1435b4b39859ddf5},  // f5dd5998b3b43514
        {Bytes(pattern.begin(), pattern.begin() + 1025), {}, 0xb327eb47ae7802d0},  // two chunks
        {pattern, {}, 0x18408576e7671ee7},  // e71e67e776854018
    };
    for (const auto& c : cases)
        EXPECT_EQ(hash(packet_hash_blake3, c.data, c.key), c.value) << c.data.size();
}

TEST(PacketHash, Blake256IsTheDigestPrefix) {
    // BLAKE-256 of one zero byte begins 0ce8d4ef4dd7cd8d; the key is appended to the data.
    EXPECT_EQ(hash(packet_hash_blake256, Bytes(1), {}), 0x8dcdd74defd4e80c);
    EXPECT_EQ(hash(packet_hash_blake256, {}, Bytes(1)), 0x8dcdd74defd4e80c);
}

TEST(PacketHash, ModeTable) {
    const struct {
        int mode;
        PacketHashFunction function;
    } cases[] = {
        {0, packet_hash_sha256}, {1, packet_hash_blake256}, {2, packet_hash_blake3},
        {3, packet_hash_none},   {4, packet_hash_simple},   {5, packet_hash_poly1305},
        {6, packet_hash_sha256}, {255, packet_hash_sha256}, {-1, packet_hash_sha256},
    };
    for (const auto& c : cases)
        EXPECT_EQ(select_packet_hash(c.mode), c.function) << c.mode;
}

TEST(PacketHash, Poly1305ModeUsesTheWholeKeyOrFallsBackToSha256) {
    const Bytes data = text("a datagram behind its hash");
    Bytes key(32);
    for (size_t i = 0; i < key.size(); ++i)
        key[i] = uint8_t(0xa0 + i);

    // Key lengths below 16 are the SHA-256 fold, key bytes appended.
    for (size_t k : {0, 4, 8, 15})
        EXPECT_EQ(packet_hash_poly1305(data.data(), data.size(), key.data(), k),
                  packet_hash_sha256(data.data(), data.size(), key.data(), k))
            << k;

    // Length 16 still reads all 32 bytes: the tag's halves XORed, the key not appended.
    uint8_t tag[kPoly1305TagSize];
    poly1305_auth(tag, data.data(), data.size(), key.data());
    const uint64_t expected = little_endian(tag) ^ little_endian(tag + 8);
    EXPECT_EQ(packet_hash_poly1305(data.data(), data.size(), key.data(), 16), expected);
    Bytes otherTail = key;
    otherTail[31] ^= 1;
    EXPECT_NE(packet_hash_poly1305(data.data(), data.size(), otherTail.data(), 16), expected);
}

TEST(PacketHash, NoneIsAlwaysZero) {
    EXPECT_EQ(hash(packet_hash_none, text("anything"), text("key")), 0u);
    EXPECT_EQ(hash(packet_hash_none, {}, {}), 0u);
}

TEST(PacketHash, SimpleChecksumByHand) {
    // c starts at 3 ^ 4 = 7; key index (c + i) mod 3 picks key[1], key[1], key[0].
    const Bytes key = {0x10, 0x20, 0x30, 0x40};
    EXPECT_EQ(hash(packet_hash_simple, {0x01, 0x02, 0x03}, key), 0x5a17212213u);
    // Empty data leaves the starting value.
    EXPECT_EQ(hash(packet_hash_simple, {}, key), 0x5a17u);
}

TEST(PacketHash, SimpleChecksumNeverReadsTheKeysLastByte) {
    std::mt19937 random(4);
    for (size_t k : {4, 8, 16}) {
        Bytes key(k);
        for (auto& b : key)
            b = uint8_t(random());
        for (size_t n : {1, 7, 8, 64, 1484}) {
            Bytes data(n);
            for (auto& b : data)
                b = uint8_t(random());
            Bytes lastChanged = key;
            lastChanged[k - 1] ^= 0xff;
            EXPECT_EQ(hash(packet_hash_simple, data, key),
                      hash(packet_hash_simple, data, lastChanged))
                << "key " << k << " data " << n;
        }
        // The byte before the last does take part: with a zero key and zero data c stays 0, so
        // the last eight steps read key[i mod (k - 1)], which includes key[k - 2].
        Bytes secondLastSet(k);
        secondLastSet[k - 2] = 0xff;
        EXPECT_NE(hash(packet_hash_simple, Bytes(64), Bytes(k)),
                  hash(packet_hash_simple, Bytes(64), secondLastSet))
            << "key " << k;
    }
}

TEST(PacketHash, SimpleChecksumWithoutUsableKeyBytes) {
    // No key, or one byte that is the last one: the data bytes themselves are the c values.
    const Bytes data = {0xab, 0xcd};
    EXPECT_EQ(hash(packet_hash_simple, data, {}), 0x5a17abcdu);
    EXPECT_EQ(hash(packet_hash_simple, data, {0x77}), 0x5a17abcdu);
}

TEST(PacketHash, ModesZeroAndFiveAgreeForAnEightByteKey) {
    const Bytes data = text("same input, same value");
    const Bytes key = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(hash(select_packet_hash(0), data, key), hash(select_packet_hash(5), data, key));
}

}  // namespace
