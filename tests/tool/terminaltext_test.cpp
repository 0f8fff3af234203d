// Texts from the control link on their way to the terminal.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>

#include "terminal_clean.h"
#include "terminaltext.h"

namespace {

using namespace std::string_literals;

TEST(TerminalTextTest, ControlsAndBrokenUtf8AreEscaped) {
    const struct {
        std::string text;
        std::string shown;
    } cases[] = {
        {"eth0 a.example:443", "eth0 a.example:443"},
        {"\x1b[2J\x1b]0;owned\x07", "\\x1b[2J\\x1b]0;owned\\x07"},
        {"a\0b"s, "a\\x00b"},
        {"ok\r\nforged\b\t", "ok\\x0d\\x0aforged\\x08\\x09"},
        {"\x1f \x20 ~ \x7f", "\\x1f   ~ \\x7f"},
        // C1 controls: CSI, NEL and both ends of the range; U+00A0 after it is a character.
        {"\xc2\x9b"
         "31m\xc2\x85",
         "\\u009b31m\\u0085"},
        {"\xc2\x80\xc2\x9f\xc2\xa0", "\\u0080\\u009f\xc2\xa0"},
        {"Fahrzeug-\xc3\xbc \xe2\x82\xac \xf0\x9f\x98\x80",
         "Fahrzeug-\xc3\xbc \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"\xed\x9f\xbf\xee\x80\x80\xf4\x8f\xbf\xbf", "\xed\x9f\xbf\xee\x80\x80\xf4\x8f\xbf\xbf"},
        // Not UTF-8: each byte that starts no well-formed sequence, on its own.
        {"\xff\xfe", "\\xff\\xfe"},
        {"\x80"
         "a",
         "\\x80a"},
        {"\xc0\x80\xc1\xbf", "\\xc0\\x80\\xc1\\xbf"},                    // overlong
        {"\xe0\x9f\xbf", "\\xe0\\x9f\\xbf"},                             // overlong
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},                             // surrogate
        {"\xf0\x8f\xbf\xbf", "\\xf0\\x8f\\xbf\\xbf"},                    // overlong
        {"\xf4\x90\x80\x80\xf5\x80", "\\xf4\\x90\\x80\\x80\\xf5\\x80"},  // beyond U+10FFFF
        {"ab\xe2\x82", "ab\\xe2\\x82"},                                  // cut short at the end
        {"\xe2\x1b[0m", "\\xe2\\x1b[0m"},                                // cut short by a control
        {"\xc2", "\\xc2"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(terminal_safe(c.text), c.shown) << testing::PrintToString(c.text);
}

TEST(TerminalTextTest, EveryTwoByteTextComesOutClean) {
    for (unsigned first = 0; first < 256; ++first)
        for (unsigned second = 0; second < 256; ++second) {
            const std::string text{static_cast<char>(first), static_cast<char>(second)};
            const std::string shown = terminal_safe(text);
            ASSERT_EQ(first_unclean_byte(shown), std::string::npos) << first << " " << second;
            ASSERT_EQ(shown.find('\n'), std::string::npos) << first << " " << second;
        }
}

// In serialised JSON the escapes are JSON's own: the output parses to the value it came from.
TEST(TerminalTextTest, JsonKeepsItsLinesAndItsValue) {
    const nlohmann::json value = {
        {"\x1b]0;t\x07",
         "\x7f\xc2\x9b"
         "1m\xc2\x85"},
        {"list", {"a\nb", "\xc2\xa0\xc3\xbc", "\r\b"}},
    };
    const std::string serialised = value.dump(2);
    const std::string shown = terminal_safe(serialised, TerminalStyle::Json);
    EXPECT_EQ(first_unclean_byte(shown), std::string::npos) << shown;
    EXPECT_EQ(std::count(shown.begin(), shown.end(), '\n'),
              std::count(serialised.begin(), serialised.end(), '\n'));
    EXPECT_NE(shown.find(R"("\u001b]0;t\u0007": "\u007f\u009b1m\u0085")"), std::string::npos)
        << shown;
    EXPECT_EQ(nlohmann::json::parse(shown), value);
}

}  // namespace
