/*
 * Checks the setup code from the outside in: first base64_decode on its own, then
 * parse_quicksetup_code on codes that the local encode() builds from JSON. An accepted code yields
 * either a DirectSetupCode or a QuickConnectCode, and the tests take out the form they expect with
 * std::get, which throws if the other one is held. The refused codes cover missing or mistyped
 * fields, damaged text and extreme nesting.
 */
#include "quicksetupcode.h"

#include <gtest/gtest.h>

#include <string>

#include "web/base64.h"

namespace {

using nlohmann::json;

struct Base64Case {
    const char* name;
    std::string code;
    std::string decoded;
};

class Base64Decode : public testing::TestWithParam<Base64Case> {};

TEST_P(Base64Decode, GivesTheBytesUpToTheFirstStrayCharacter) {
    EXPECT_EQ(base64_decode(GetParam().code), GetParam().decoded);
}

// Each character adds six bits and only whole bytes come out: Y alone gives none, YW before the
// dash gives one, and YWI gives two. In Values62And63 the bits 111110 111111 111110 111111 regroup
// to fb ff bf. AllZeros needs the counted string constructor, as a literal would end at its first
// zero byte.
INSTANTIATE_TEST_SUITE_P(
    Codes, Base64Decode,
    testing::Values(Base64Case{"Group", "YWJj", "abc"}, Base64Case{"OnePad", "YWI=", "ab"},
                    Base64Case{"TwoCharsUnpadded", "YWI", "ab"},
                    Base64Case{"OneCharUnpadded", "YQ", "a"}, Base64Case{"TwoPads", "YQ==", "a"},
                    Base64Case{"LoneChar", "Y", ""}, Base64Case{"Empty", "", ""},
                    Base64Case{"StrayDash", "YW-j", "a"},
                    Base64Case{"StrayLineFeed", "YWJj\nZGVm", "abc"},
                    Base64Case{"TwoGroups", "YWJjZGVm", "abcdef"},
                    Base64Case{"StrayPad", "YWJj=ZGVm", "abc"},
                    // Values 62 and 63, and every bit of a full group.
                    Base64Case{"Values62And63", "+/+/", "\xfb\xff\xbf"},
                    Base64Case{"AllOnes", "////", "\xff\xff\xff"},
                    Base64Case{"AllZeros", "AAAA", std::string(3, '\0')}),
    [](const testing::TestParamInfo<Base64Case>& info) { return std::string(info.param.name); });

// The code as a user would paste it.
std::string encode(const std::string& text) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < text.size(); i += 3) {
        // The cast to uint8_t stops a byte of 0x80 or more from being sign-extended over the rest
        // of the group.
        uint32_t group = uint32_t(uint8_t(text[i])) << 16;
        if (i + 1 < text.size())
            group |= uint32_t(uint8_t(text[i + 1])) << 8;
        if (i + 2 < text.size())
            group |= uint8_t(text[i + 2]);
        out += kAlphabet[group >> 18 & 63];
        out += kAlphabet[group >> 12 & 63];
        // A position without an input byte becomes padding: "ab" makes the group 0x616200 and so
        // "YWI=".
        out += i + 1 < text.size() ? kAlphabet[group >> 6 & 63] : '=';
        out += i + 2 < text.size() ? kAlphabet[group & 63] : '=';
    }
    return out;
}

std::string encode(const json& object) {
    return encode(object.dump());
}

TEST(QuickSetupCode, DirectFormTakesNamePasswordAndServersWithDefaultPorts) {
    const auto code =
        parse_quicksetup_code(encode({{"t", "car7"}, {"p", "pw"}, {"s", "a.example"}}));
    ASSERT_TRUE(code);
    // A reference into the optional, so the code must be checked first and outlive it.
    const auto& direct = std::get<DirectSetupCode>(*code);
    EXPECT_EQ(direct.tunnel, "car7");
    EXPECT_EQ(direct.password, "pw");
    ASSERT_EQ(direct.servers.size(), 1u);
    EXPECT_EQ(direct.servers[0].host, "a.example");
    EXPECT_EQ(direct.servers[0].port, "443");

    // The server from "s" comes first and the one from "b" second, each with its own port.
    const auto both = parse_quicksetup_code(
        encode({{"t", "x"}, {"p", "y"}, {"s", "a"}, {"sp", "8443"}, {"b", "b"}, {"bp", "9443"}}));
    ASSERT_TRUE(both);
    const auto& servers = std::get<DirectSetupCode>(*both).servers;
    ASSERT_EQ(servers.size(), 2u);
    EXPECT_EQ(servers[0].port, "8443");
    EXPECT_EQ(servers[1].host, "b");
    EXPECT_EQ(servers[1].port, "9443");
}

// The "u" field decides the form even when "t" is there too.
TEST(QuickSetupCode, QuickConnectFormWinsAndKeepsTheMetaData) {
    const json meta = {{"fleet", 12}, {"tags", {"a", "b"}}};
    const auto code = parse_quicksetup_code(
        encode({{"u", "https://qc.example/get"}, {"m", meta}, {"t", "ignored"}}));
    ASSERT_TRUE(code);
    const auto& quick = std::get<QuickConnectCode>(*code);
    EXPECT_EQ(quick.url, "https://qc.example/get");
    EXPECT_EQ(quick.meta, meta);

    const auto bare = parse_quicksetup_code(encode({{"u", "http://qc.example/"}}));
    ASSERT_TRUE(bare);
    // Absent metadata reads as an empty object, not as null.
    EXPECT_EQ(std::get<QuickConnectCode>(*bare).meta, json::object());
}

TEST(QuickSetupCode, RefusesCodesThatCannotBeUsed) {
    const json unusable[] = {
        {{"p", "pw"}, {"s", "a"}},                            // no name
        {{"t", "x"}, {"s", "a"}},                             // no password
        {{"t", "x"}, {"p", "pw"}},                            // no server
        {{"t", "x"}, {"p", "pw"}, {"s", "a"}, {"sp", 8443}},  // port as a number
        {{"t", "x"}, {"p", "pw"}, {"s", "a"}, {"b", 7}},
        {{"t", 1}, {"p", "pw"}, {"s", "a"}},
        {{"u", 5}},
        {{"u", "https://qc.example:8443"}},  // a port but no path
        {{"u", "https://"}},
        json::array({"t", "p", "s"}),
        json("text"),
    };
    for (const json& object : unusable)
        EXPECT_FALSE(parse_quicksetup_code(encode(object))) << object.dump();
    // Decoding stops at the first space, and the two bytes from "not" are no JSON.
    EXPECT_FALSE(parse_quicksetup_code("not base64 at all"));
    EXPECT_FALSE(parse_quicksetup_code(""));
    // A line break cuts the code short, and what is left is no JSON text.
    const std::string code = encode({{"t", "x"}, {"p", "pw"}, {"s", "a"}});
    // The unbroken code is accepted, so the line break alone explains the refusal below. Eight
    // characters decode to six bytes, here the unfinished text {"p":".
    EXPECT_TRUE(parse_quicksetup_code(code));
    EXPECT_FALSE(parse_quicksetup_code(code.substr(0, 8) + "\n" + code.substr(8)));
}

TEST(QuickSetupCode, RefusesDeeplyNestedMetaData) {
    // The brackets balance, so the text is well-formed JSON and its depth is the only ground for
    // refusal.
    constexpr size_t kLevels = 100000;
    const std::string nested = std::string(kLevels, '[') + std::string(kLevels, ']');
    // Joining text picks the string overload of encode(), so the test need not build a json value
    // this deep itself.
    EXPECT_FALSE(parse_quicksetup_code(encode("{\"u\":\"http://h/\",\"m\":" + nested + "}")));
}

}  // namespace
