/*
 * Holds the Poly1305 implementations to published vectors and to OpenSSL. The list of forms is
 * built when gtest registers the tests, and each parameterised test then runs once per form,
 * reaching it through the function pointer in its parameter. The block-wise classes are tested
 * apart from that, by splitting one message over two calls, and so is the tag comparison.
 */
#include "channel/poly1305.h"

#include "channel/poly1305forms.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using Tag = std::array<uint8_t, kPoly1305TagSize>;

// One implementation under test; the name becomes the last part of the gtest name.
struct Form {
    std::string name;
    Poly1305Auth auth;
};

// poly1305_auth (the form this CPU chose) and every form built that this CPU runs, held to the
// same answers.
std::vector<Form> forms() {
    std::vector<Form> all = {{"chosen", poly1305_auth}};
    for (const Poly1305Form& form : poly1305_forms()) {
        std::string name = form.name;
        // gtest accepts only letters, digits and underscores in a parameter name, so "a-b 1"
        // becomes "ab1". Names must still differ after this, also from "chosen", because gtest
        // rejects duplicates. The cast is needed as isalnum is undefined for negative char values.
        std::erase_if(name, [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); });
        if (form.runs)
            all.push_back({name, form.auth});
    }
    return all;
}

class Poly1305 : public testing::TestWithParam<Form> {
  protected:
    // The key must point to 32 bytes, r in the first half and s in the second.
    Tag ours(const std::vector<uint8_t>& message, const uint8_t* key) const {
        Tag tag;
        GetParam().auth(tag.data(), message.data(), message.size(), key);
        return tag;
    }
};

// The independent answer, from a new context per call. The tag starts as zeros, so a failed call
// compares as a wrong tag instead of reading uninitialised memory.
Tag openssl(const std::vector<uint8_t>& message, const uint8_t* key) {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "POLY1305", nullptr);
    EVP_MAC_CTX* context = EVP_MAC_CTX_new(mac);
    Tag tag{};
    size_t length = 0;
    EXPECT_EQ(EVP_MAC_init(context, key, kPoly1305KeySize, nullptr), 1);
    EXPECT_EQ(EVP_MAC_update(context, message.data(), message.size()), 1);
    EXPECT_EQ(EVP_MAC_final(context, tag.data(), &length, tag.size()), 1);
    EXPECT_EQ(length, tag.size());
    EVP_MAC_CTX_free(context);
    EVP_MAC_free(mac);
    return tag;
}

TEST_P(Poly1305, Rfc8439Section252) {
    const uint8_t key[32] = {0x85, 0xd6, 0xbe, 0x78, 0x57, 0x55, 0x6d, 0x33, 0x7f, 0x44, 0x52,
                             0xfe, 0x42, 0xd5, 0x06, 0xa8, 0x01, 0x03, 0x80, 0x8a, 0xfb, 0x0d,
                             0xb2, 0xfd, 0x4a, 0xbf, 0xf6, 0xaf, 0x41, 0x49, 0xf5, 0x1b};
    const char* text = "Cryptographic Forum Research Group";
    const Tag expected = {0xa8, 0x06, 0x1d, 0xc1, 0x30, 0x51, 0x36, 0xc6,
                          0xc2, 0x2b, 0x8b, 0xaf, 0x0c, 0x01, 0x27, 0xa9};
    // strlen leaves out the terminating zero: 34 bytes, which is two full blocks and a tail of
    // two.
    EXPECT_EQ(ours({text, text + std::strlen(text)}, key), expected);
}

TEST_P(Poly1305, AgreesWithOpenSsl) {
    // A fixed seed, so a failing length comes up again with the same key and message on the next
    // run.
    std::mt19937 random(1305);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<size_t> size(0, 1500);
    auto fill = [&](uint8_t* p, size_t n) {
        for (size_t i = 0; i < n; ++i)
            p[i] = uint8_t(byte(random));
    };
    // Every length up to three vector passes and their tails, then random lengths.
    std::vector<size_t> lengths;
    for (size_t length = 0; length <= 40 * 16; ++length)
        lengths.push_back(length);
    for (int round = 0; round < 200; ++round)
        lengths.push_back(size(random));
    uint8_t key[kPoly1305KeySize];
    for (size_t length : lengths) {
        std::vector<uint8_t> message(length);
        fill(message.data(), message.size());
        fill(key, sizeof key);
        ASSERT_EQ(ours(message, key), openssl(message, key)) << "length " << length;
    }
    // All-ones keys and messages keep the limbs at their largest and the accumulator near
    // 2^130 - 5, where the final reduction and the carries into s are decided.
    std::memset(key, 0xff, sizeof key);
    // Here s is 2^128 - 1, so adding any accumulator with nonzero low 128 bits carries out of the
    // tag, and that carry must be dropped.
    for (size_t length : {1, 15, 16, 17, 32, 64, 255, 256, 257, 271, 272, 1484, 1500, 65536}) {
        const std::vector<uint8_t> message(length, 0xff);
        ASSERT_EQ(ours(message, key), openssl(message, key)) << "length " << length;
    }
}

TEST_P(Poly1305, MessagesAtAnyAlignment) {
    uint8_t key[kPoly1305KeySize];
    for (size_t i = 0; i < sizeof key; ++i)
        key[i] = uint8_t(i * 29 + 5);
    // Both lengths leave a 12-byte tail (300 = 18 * 16 + 12, 1484 = 92 * 16 + 12), so the partial
    // block is read at each offset too.
    for (size_t length : {300, 1484}) {
        std::vector<uint8_t> message(length);
        for (size_t i = 0; i < length; ++i)
            message[i] = uint8_t(i * 131 + 7);
        const Tag expected = ours(message, key);
        for (size_t offset = 1; offset < 32; ++offset) {
            // The copy ends where its allocation ends, so a read past the message shows.
            std::vector<uint8_t> shifted(offset + length);
            std::copy(message.begin(), message.end(), shifted.begin() + long(offset));
            Tag tag;
            GetParam().auth(tag.data(), shifted.data() + offset, length, key);
            ASSERT_EQ(tag, expected) << "length " << length << " offset " << offset;
        }
    }
}

// Each pair is a byte value and how often it repeats, in message order: {{0x02, 1}, {0, 15}} is
// one block holding the little-endian number 2.
std::vector<uint8_t> repeat(std::initializer_list<std::pair<uint8_t, size_t>> runs) {
    std::vector<uint8_t> bytes;
    for (auto [value, count] : runs)
        bytes.insert(bytes.end(), count, value);
    return bytes;
}

TEST_P(Poly1305, ReductionEdgeCases) {
    // RFC 8439 appendix A.3, vectors 5 to 9: accumulators that end at or just above 2^130 - 5,
    // and an s that overflows 2^128.
    const struct {
        uint8_t r0;
        uint8_t sByte;
        std::vector<uint8_t> message;
        Tag tag;
    } cases[] = {
        {2, 0, repeat({{0xff, 16}}), {3}},
        {2, 0xff, repeat({{0x02, 1}, {0, 15}}), {3}},
        {1, 0, repeat({{0xff, 16}, {0xf0, 1}, {0xff, 15}, {0x11, 1}, {0, 15}}), {5}},
        {1, 0, repeat({{0xff, 16}, {0xfb, 1}, {0xfe, 15}, {0x01, 16}}), {0}},
        {2,
         0,
         repeat({{0xfd, 1}, {0xff, 15}}),
         {0xfa, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
          0xff}},
    };
    // First case: the block is 2^128 - 1, plus 2^128 for the appended one bit, times r = 2, giving
    // 2^130 - 2. Less 2^130 - 5 that leaves 3. The last case reaches 2^130 - 6, one below the
    // modulus, and must not be reduced.
    for (const auto& c : cases) {
        // The other bytes of r are zero, and clamping leaves an r of 1 or 2 unchanged.
        uint8_t key[kPoly1305KeySize] = {c.r0};
        std::memset(key + 16, c.sByte, 16);
        EXPECT_EQ(ours(c.message, key), c.tag)
            << "r " << int(c.r0) << " length " << c.message.size();
        // Checks the table itself: a mistyped vector fails here as well, a faulty form only above.
        EXPECT_EQ(openssl(c.message, key), c.tag);
    }
}

// Blocks absorbed in two calls, the second starting from what the first left, against one call.
// (The vector forms take whole messages.)
template <class Form>
void expectSplitRunsAgree(const char* name) {
    uint8_t key[kPoly1305KeySize];
    std::vector<uint8_t> message(64 * kPoly1305BlockSize);
    for (size_t i = 0; i < message.size(); ++i)
        message[i] = uint8_t(i * 7 + 3);
    for (size_t i = 0; i < sizeof key; ++i)
        key[i] = uint8_t(i * 13 + 1);
    const size_t blocks = message.size() / kPoly1305BlockSize;
    Tag whole;
    Form one(key);
    one.blocks(message.data(), blocks, true);
    one.finish(whole.data());
    // A split of 5 absorbs 80 bytes, then the other 59 blocks from offset 80. The accumulator must
    // survive between the calls without losing a carry. Each split starts from a new object, so
    // nothing is left over from the one before.
    for (size_t split : {1, 5, 20, 31, 47}) {
        Tag tag;
        Form two(key);
        two.blocks(message.data(), split, true);
        two.blocks(message.data() + split * kPoly1305BlockSize, blocks - split, true);
        two.finish(tag.data());
        EXPECT_EQ(tag, whole) << name << " split after block " << split;
    }
}

TEST(Poly1305Forms, RunsSplitAcrossCallsAgree) {
    expectSplitRunsAgree<Poly1305Limb26>("26-bit limbs");
#if TARVIK_POLY1305_LIMB44
    expectSplitRunsAgree<Poly1305Limb44>("44-bit limbs");
#endif
}

TEST(Poly1305Verify, ComparesEveryByte) {
    Tag a;
    for (size_t i = 0; i < a.size(); ++i)
        a[i] = uint8_t(i * 37);
    EXPECT_TRUE(poly1305_verify(a.data(), a.data()));
    // First byte, last byte of the first half and last byte of the tag: a comparison of the first
    // 8 bytes alone would pass the first two and fail at 15.
    for (size_t i : {0, 7, 15}) {
        Tag b = a;
        b[i] ^= 1;
        EXPECT_FALSE(poly1305_verify(a.data(), b.data())) << "byte " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Forms, Poly1305, testing::ValuesIn(forms()),
                         [](const testing::TestParamInfo<Form>& info) { return info.param.name; });

}  // namespace
