// The utility's command line where it ends before connecting: usage errors, help and version.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "subprocess.h"
#include "temp_directory.h"

namespace {

using testing::MatchesRegex;

// Compared byte for byte with the printed text, including the blank line at its end, so a change
// to the utility's help has to be made here as well.
const std::string kUsage =
    "Usage:\n"
    "   tvkutil [--json] <command>\n"
    "            --json  switch to JSON output\n"
    "\n"
    "Available commands:\n"
    "  * tvkutil status\n"
    "  * tvkutil get\n"
    "  * tvkutil set <propertyName1> <propertyValue1> [propertyName2] [propertyValue2] ...\n"
    "  * tvkutil get-interface <index>\n"
    "  * tvkutil set-interface <index> <propertyName1> <propertyValue1> [propertyName2] "
    "[propertyValue2] ...\n"
    "  * tvkutil shutdown\n"
    "  * tvkutil reset (tunnel reset & reconnect)\n"
    "  * tvkutil send-raw <json>\n"
    "\n";

// Covers three kinds of bad input: a missing command or value ("set a 1 b" leaves b without one),
// an index that is no usable number ("x", "-", or 99999999999, which exceeds 32 bits), and a
// surplus word after a complete command, which is named ahead of the usage text.
TEST(TvkutilArgumentsTest, IncompleteCommandLinesPrintTheUsageAndEndWithOne) {
    TempDirectory dir;
    const struct {
        std::vector<std::string> arguments;
        std::string before;  // output ahead of the usage text
    } cases[] = {
        {{}, ""},
        {{"--json"}, ""},
        {{"--desc", "nonsense"}, ""},
        {{"get-interface"}, ""},
        {{"get-interface", "x"}, ""},
        {{"get-interface", "99999999999"}, ""},
        {{"set", "name"}, ""},
        {{"set", "a", "1", "b"}, ""},
        {{"set-interface"}, ""},
        {{"set-interface", "-"}, ""},
        {{"set-interface", "0", "name"}, ""},
        {{"status", "extra"}, "Unexpected Parameter: extra\n"},
        {{"--json", "get-interface", "1", "get"}, "Unexpected Parameter: get\n"},
        {{"reset", "--json", "status"}, "Unexpected Parameter: status\n"},
    };
    // All runs share one output file; Subprocess truncates it at each start, so no text carries
    // over from the case before.
    for (const auto& c : cases) {
        const ToolRun run = run_tvkutil(dir.file("out"), c.arguments);
        // Labels a failure with the first argument; the empty case needs its own label, as it has
        // no element 0.
        const std::string shown = c.arguments.empty() ? "(none)" : c.arguments[0];
        EXPECT_EQ(run.exitCode, 1) << shown;
        EXPECT_EQ(run.output, c.before + kUsage) << shown;
    }
}

TEST(TvkutilArgumentsTest, VersionAndHelpEndWithZero) {
    TempDirectory dir;
    const ToolRun version = run_tvkutil(dir.file("out"), {"--version"});
    EXPECT_EQ(version.exitCode, 0);
    // The day may be padded with a space, as in the compiler's __DATE__ form "Jan  5 2024", hence
    // the blank in the first class. MatchesRegex must match the whole output, so nothing may
    // follow the date line.
    EXPECT_THAT(version.output, MatchesRegex("Built on [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{4}\n"));

    const ToolRun help = run_tvkutil(dir.file("out"), {"--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_EQ(help.output, kUsage);

    // A version line ahead of an incomplete command is followed by the usage text.
    const ToolRun both = run_tvkutil(dir.file("out"), {"--version", "set", "x"});
    EXPECT_EQ(both.exitCode, 1);
    EXPECT_THAT(both.output, testing::StartsWith("Built on "));
    // The leading line feed proves that the usage text starts on a line of its own after the
    // version.
    EXPECT_THAT(both.output, testing::EndsWith("\n" + kUsage));
}

}  // namespace
