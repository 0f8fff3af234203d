// Both splitters over one table: the framework's keeps every field, the configuration reader's
// drops blank ones.
#include <gtest/gtest.h>

#include "config/libconfig.h"
#include "config/tokenize.h"
#include "framework/kmr_tools.h"

namespace {

using Tokens = std::vector<std::string>;

// Runs the same inputs through the framework's text helpers in kmr_tools and the configuration
// reader's own, to pin where the two agree and where they differ. Both splitters trim blanks, tabs
// and newlines around a field and skip delimiters at the very start. The configuration variant
// also drops a field of blanks only and an empty last one, yet keeps the empty field between two
// adjacent delimiters, as in x==y.
TEST(Tokenize, FrameworkAndConfigVariants) {
    const struct {
        const char* text;
        const char* delimiters;
        Tokens framework;
        Tokens config;
    } cases[] = {
        {"a b", " ", {"a", "b"}, {"a", "b"}},
        {"  a b", " ", {"a", "b"}, {"a", "b"}},
        {"a  b", " ", {"a", "", "b"}, {"a", "", "b"}},
        {"a b ", " ", {"a", "b", ""}, {"a", "b"}},
        {"", " ", {}, {}},
        {"   ", " ", {}, {}},
        {"x, y ,z", ",", {"x", "y", "z"}, {"x", "y", "z"}},
        {"x, ,y", ",", {"x", "", "y"}, {"x", "y"}},
        {"k=v=w", "=", {"k", "v", "w"}, {"k", "v", "w"}},
        {"x==y", "=", {"x", "", "y"}, {"x", "", "y"}},
        {"=value", "=", {"value"}, {"value"}},
        {"name=", "=", {"name", ""}, {"name"}},
        {" = ", "=", {"", ""}, {}},
        {"\ta \n=\r", "=", {"a", "\r"}, {"a", "\r"}},  // CR is not trimmed
        {"a,b;c", ",;", {"a", "b", "c"}, {"a", "b", "c"}},
    };
    for (const auto& c : cases) {
        // The entry already there must survive: the framework's splitter appends to the vector and
        // does not clear it.
        Tokens framework{"kept"};
        kmr_tools::tokenize(c.text, framework, c.delimiters);
        Tokens expected{"kept"};
        expected.insert(expected.end(), c.framework.begin(), c.framework.end());
        EXPECT_EQ(framework, expected) << "framework: '" << c.text << "'";

        Tokens config;
        // The unqualified name is the configuration reader's splitter.
        tokenize(c.text, config, c.delimiters);
        EXPECT_EQ(config, c.config) << "config: '" << c.text << "'";
    }
}

TEST(Tokenize, TextHelpers) {
    const struct {
        const char* text;
        int n;
        const char* chopped;
    } chops[] = {{"abc", 5, ""}, {"abc", 1, "ab"}, {"", 2, ""}, {"abc", 0, "abc"}};
    // Chopping takes n characters off the end; 5 from a text of 3 leaves it empty instead of
    // wrapping around.
    for (const auto& c : chops) {
        std::string framework = c.text, config = c.text;
        kmr_tools::chop(framework, c.n);
        chop(config, c.n);
        EXPECT_EQ(framework, c.chopped) << c.text << " by " << c.n;
        EXPECT_EQ(config, c.chopped) << c.text << " by " << c.n;
    }

    // Line ends go in either order and however many there are; a text without one stays as it is.
    for (const char* text : {"ok\r\n\r\n", "ok\n\r", "ok"}) {
        std::string framework = text, config = text;
        kmr_tools::chopcrlf(framework);
        chopcrlf(config);
        EXPECT_EQ(framework, "ok");
        EXPECT_EQ(config, "ok");
    }

    // Only blanks are skipped; the two variants differ on a text of blanks only.
    std::string framework = "  a b  ", config = "  a b  ";
    kmr_tools::skipwhite(framework);
    libconfig::skipwhite(config);
    EXPECT_EQ(framework, "a b");
    EXPECT_EQ(config, "a b");
    std::string tab = "\ta\t";
    kmr_tools::skipwhite(tab);
    EXPECT_EQ(tab, "\ta\t");
    // For blanks only, the framework's variant empties the text while the configuration one leaves
    // all three, so an emptiness check after it would not catch such a value.
    framework = config = "   ";
    kmr_tools::skipwhite(framework);
    libconfig::skipwhite(config);
    EXPECT_EQ(framework, "");
    EXPECT_EQ(config, "   ");
}

}  // namespace
