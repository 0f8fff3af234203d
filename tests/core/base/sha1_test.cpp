/*
 * Compares the SHA-1 code with published digests, with OpenSSL over a range of lengths, and with
 * the WebSocket handshake example. Most tests go through sha1(), which pads the message itself;
 * one calls sha1_transform() directly on a block padded by hand, which separates an error in the
 * rounds from one in the padding.
 */
#include "base/sha1.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstring>
#include <string>

namespace {

std::string hex(const Sha1Digest& d) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : d) {
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

std::string hex_of(const std::string& text) {
    return hex(sha1(text.data(), text.size()));
}

Sha1Digest openssl_sha1(const std::string& text) {
    Sha1Digest d;
    SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d.data());
    return d;
}

std::string base64(const Sha1Digest& d) {
    // Base64 turns each started group of 3 bytes into 4 characters: 20 bytes make 7 groups and 28
    // characters, plus one byte for the NUL that EVP_EncodeBlock adds but does not count in its
    // result.
    unsigned char out[4 * ((kSha1DigestBytes + 2) / 3) + 1];
    const int n = EVP_EncodeBlock(out, d.data(), static_cast<int>(d.size()));
    return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n));
}

TEST(Sha1, Fips180Vectors) {
    EXPECT_EQ(hex_of(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    EXPECT_EQ(hex_of("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(hex_of("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
    EXPECT_EQ(hex_of(std::string(1000000, 'a')), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
}

TEST(Sha1, MatchesOpenSslAcrossBlockBoundaries) {
    // 55 is the longest tail that still fits one padded block; 56..63 need a second one.
    std::string text;
    for (size_t length = 0; length <= 200; ++length) {
        EXPECT_EQ(hex(sha1(text.data(), text.size())), hex(openssl_sha1(text)))
            << "length " << length;
        // Appending after the check makes the first pass hash the empty message. The cast keeps
        // the low 8 bits, which varies the content.
        text += static_cast<char>(length * 37 + 11);
    }
}

TEST(Sha1, TransformOfOnePaddedBlock) {
    uint8_t block[kSha1BlockBytes] = {'a', 'b', 'c', 0x80};
    // "abc" has 3 × 8 = 24 bits. The length field is big-endian and fills the last 8 bytes, so a
    // small value sits in the final one; the bytes between are zero from the initializer.
    block[63] = 24;  // message length in bits
    uint32_t state[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    sha1_transform(state, block);
    const uint32_t expected[5] = {0xa9993e36, 0x4706816a, 0xba3e2571, 0x7850c26c, 0x9cd0d89d};
    EXPECT_EQ(memcmp(state, expected, sizeof state), 0);
}

TEST(Sha1, WebSocketAcceptValueOfRfc6455) {
    // The key is hashed as its Base64 text, without decoding it first.
    const std::string text =
        std::string("dGhlIHNhbXBsZSBub25jZQ==") + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    EXPECT_EQ(base64(sha1(text.data(), text.size())), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

}  // namespace
