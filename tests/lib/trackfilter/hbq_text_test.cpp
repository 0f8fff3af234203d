// The filter library's text helpers and UBX frame recognition, linked to its objects.
#include <gtest/gtest.h>

#include <sstream>

#include "trackfilter/hbq_text.h"
#include "trackfilter/hbq_ubx.h"

namespace {

using Tokens = std::vector<std::string>;

// Delimiters at the start are skipped and an empty field between two others is kept, but a field
// of blanks alone is dropped: "a;;b" gives three tokens, "a; \t;b" two. Blanks around a token are
// trimmed, while a carriage return stays.
TEST(HbqText, Tokenize) {
    const struct {
        const char* text;
        const char* delimiters;
        Tokens tokens;
    } cases[] = {
        {"a;b", ";", {"a", "b"}},
        {";;a;b", ";", {"a", "b"}},
        {"a;;b", ";", {"a", "", "b"}},
        {"a;b;", ";", {"a", "b"}},
        {"a; \t;b", ";", {"a", "b"}},
        {" x = y ", "=", {"x", "y"}},
        {"", ";", {}},
        {";;;", ";", {}},
        {"k=v=w", "=", {"k", "v", "w"}},
        {"a\r;b", ";", {"a\r", "b"}},
    };
    for (const auto& c : cases) {
        // The token already in the vector must survive, since tokenize appends and does not clear
        // its output.
        Tokens out{"kept"};
        tokenize(c.text, out, c.delimiters);
        Tokens expected{"kept"};
        expected.insert(expected.end(), c.tokens.begin(), c.tokens.end());
        EXPECT_EQ(out, expected) << "'" << c.text << "'";
    }
}

// The result is the 1-based position of the first difference, negative when the byte of a is the
// lower one: "$GPRMC" against "$GPGGA" differs at the fourth byte and R is above G, hence 4. A '?'
// on either side matches. Bytes compare as unsigned, so 0xb5 is above 'a'.
TEST(HbqText, WildcardComparison) {
    const struct {
        const char* a;
        const char* b;
        int nocase;
        int exact;
    } cases[] = {
        {"$G?RMC", "$gprmc", 0, -2},    {"$GPRMC", "$GP?MC", 0, 0}, {"$GPRMC", "$GPGGA", 4, 4},
        {"$GPGGA", "$GPRMC", -4, -4},   {"abc", "abd", -3, -3},     {"ABC", "abd", -3, -1},
        {"\xb5\x62", "\xb5\x62", 0, 0}, {"\xb5", "a", 1, 1},
    };
    for (const auto& c : cases) {
        const auto n = static_cast<unsigned>(strlen(c.a));
        EXPECT_EQ(strncasecmpwld(c.a, c.b, n, 0), c.nocase) << c.a << " " << c.b;
        EXPECT_EQ(strncmpwld(c.a, c.b, n), c.exact) << c.a << " " << c.b;
    }
    // A last argument of 1 prints each compared pair. The bytes are shown in their own case,
    // although 'b' against 'C' is judged as 'b' against 'c' and so gives -2.
    testing::internal::CaptureStdout();
    strncasecmpwld("ab", "aC", 2, 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "    CMP: <a> (0x61) <-> <a> (0x61)\n    CMP: <b> (0x62) <-> <C> (0x43)\n"
              "    RET: -2: 62, 43\n");
}

TEST(HbqText, SmallHelpers) {
    std::string text = "  a b  ";
    skipwhite(text);
    EXPECT_EQ(text, "a b");
    text = "   ";
    skipwhite(text);
    EXPECT_EQ(text, "");
    text = "abc";
    chop(text, 5);
    EXPECT_EQ(text, "");
    text = "ok\r\n\r\n";
    chopcrlf(text);
    EXPECT_EQ(text, "ok");
    EXPECT_EQ(mytolower("UBX-Nav"), "ubx-nav");
    // The length is passed because the text holds a zero byte, where construction from a plain
    // literal would stop.
    EXPECT_EQ(hexdump(std::string("\xb5\x00\x0a", 3)), "b5 00 0a ");
    EXPECT_EQ(strton("42x", std::dec), 42);
    EXPECT_EQ(strton("x42", std::dec), 0);
    EXPECT_EQ(strton("ff", std::hex), 255);
    // strton2 picks the base from the prefix: 0x in either case means hexadecimal, but a leading
    // zero stays decimal, so "017" is 17 and not 15. Too large a number ends at the int maximum.
    EXPECT_EQ(strton2("0X1f"), 31);
    EXPECT_EQ(strton2("017"), 17);
    EXPECT_EQ(strton2("99999999999"), 2147483647);
}

TEST(HbqUbx, Recognition) {
    hbq_ubx names;
    std::istringstream table("[NAV 0x01]\nPVT=0x07\n");
    names.load(table);
    const std::string pvt("\xb5\x62\x01\x07", 4);
    // An empty class or message name places no condition, which leaves just the two sync bytes to
    // check.
    EXPECT_TRUE(names.is_ubx(pvt, "", ""));
    EXPECT_TRUE(names.is_ubx(pvt, "nav", ""));
    EXPECT_TRUE(names.is_ubx(pvt, "NAV", "pvt"));
    EXPECT_TRUE(names.is_ubx(pvt, "0x01", "0x07"));
    EXPECT_FALSE(names.is_ubx(pvt, "NAV", "SOL"));
    EXPECT_FALSE(names.is_ubx(pvt, "TIM", ""));
    EXPECT_FALSE(names.is_ubx(std::string("\xb5\x00\x01\x07", 4), "", ""));
    EXPECT_FALSE(names.is_ubx("\xb5\x62", "NAV", ""));
    EXPECT_FALSE(names.is_ubx("\xb5", "", ""));
    // A number is cut to its low byte, so 0x100 yields one zero byte, whereas 0x00 yields an empty
    // string.
    EXPECT_EQ(names.get_class("0x100"), std::string(1, '\0'));
    EXPECT_EQ(names.get_class("0x00"), "");
}

}  // namespace
