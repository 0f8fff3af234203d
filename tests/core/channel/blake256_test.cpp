/*
 * Checks the BLAKE-256 code for correct digests and for independence from how the input is cut up.
 * A digest takes blake256_init(), a number of blake256_update() calls and then blake256_final(),
 * with the state held by the caller. The first test compares one-call digests with fixed answers.
 * The second feeds the same message in pieces and compares with the one-call result, so it relies
 * on the first to show that this result is right.
 */
#include "channel/blake256.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string hex(const uint8_t* bytes, size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < size; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

std::string blake256_hex(const std::vector<uint8_t>& message) {
    Blake256State state;
    blake256_init(state);
    blake256_update(state, message.data(), message.size());
    uint8_t digest[kBlake256DigestSize];
    blake256_final(state, digest);
    return hex(digest, sizeof digest);
}

// The cast would wrap after 255, but the longest message here has 200 bytes. No byte value repeats
// within a message, so bytes taken twice or from the wrong place change the input.
std::vector<uint8_t> counting(size_t size) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = uint8_t(i);
    return bytes;
}

std::vector<uint8_t> text(const std::string& s) {
    return {s.begin(), s.end()};
}

TEST(Blake256, KnownAnswers) {
    // The first two are the submission's own test values; the counting patterns come from an
    // independent implementation and cover each way the last block is padded.
    const struct {
        // Padding needs one byte and an 8-byte length in a 64-byte block. 55 + 1 + 8 = 64 just
        // fits, and the first and last padding bits share one byte: 0x80 | 0x01 = 0x81. With 56
        // bytes the sum is 65 and a second block is needed. 119 and 120 are the same two cases
        // after one full block.
        const char* name;
        std::vector<uint8_t> message;
        const char* digest;
    } cases[] = {
        {"one zero byte", std::vector<uint8_t>(1),
         "0ce8d4ef4dd7cd8d62dfded9d4edb0a774ae6a41929a74da23109e8f11139c87"},
        {"72 zero bytes", std::vector<uint8_t>(72),
         "d419bad32d504fb7d44d460c42c5593fe544fa4c135dec31e21bd9abdcc22d41"},
        {"empty", {}, "716f6e863f744b9ac22c97ec7b76ea5f5908bc5b2f67c61510bfc4751384ea7a"},
        {"fox", text("The quick brown fox jumps over the lazy dog"),
         "7576698ee9cad30173080678e5965916adbb11cb5245d386bf1ffda1cb26c9d7"},
        {"55 bytes: single pad byte 0x81", counting(55),
         "d7ec78bc615d99e41d371cf6401449969144b5f789bde014a9aeafd8987257f2"},
        {"56 bytes: length spills into an extra block", counting(56),
         "26ca422697c9fabc642129b1a5669be07fb0a3c31f14f1c7859e048ad5958e44"},
        {"63 bytes", counting(63),
         "cfce445066d35322557b432540bd2f0af4caf9f426568236d9944426a5df792a"},
        {"64 bytes: padding block without message bits", counting(64),
         "4432b2c1e983b0c326583516920f3949c2acf5d85a99353601228cab40c867bc"},
        {"119 bytes", counting(119),
         "7271691baf3f4ea7795006522897316eccd614816fa4fe10c546c11e882ac016"},
        {"120 bytes", counting(120),
         "6b4831d9c2ab2403b17ce7063f804ce559db6951563678294acd9a0a418bab35"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(blake256_hex(c.message), c.digest) << c.name;
}

TEST(Blake256, PiecewiseUpdatesMatchOneCall) {
    // Every split point of messages around one and two blocks goes through the buffer paths.
    for (size_t size : {0, 1, 55, 56, 63, 64, 65, 127, 128, 129, 200}) {
        const std::vector<uint8_t> message = counting(size);
        const std::string whole = blake256_hex(message);
        // Split 0 makes the first update empty, which must leave the state unchanged; a split
        // equal to size skips the loop below.
        for (size_t split = 0; split <= size; ++split) {
            Blake256State state;
            blake256_init(state);
            blake256_update(state, message.data(), split);
            // Steps of 7 do not divide 64, so pieces straddle block ends. From split 0, nine
            // pieces fill 63 bytes and the tenth puts one byte in the first block and six in the
            // next.
            for (size_t i = split; i < size; i += 7)
                blake256_update(state, message.data() + i, std::min<size_t>(7, size - i));
            uint8_t digest[kBlake256DigestSize];
            blake256_final(state, digest);
            ASSERT_EQ(hex(digest, sizeof digest), whole) << "size " << size << " split " << split;
        }
    }
}

}  // namespace
