/*
 * Runs command lines through parse_command_line and checks the returned result, the process-wide
 * settings the parser writes and the text it prints. The parser keeps its results in variables
 * shared by the whole process, so the fixture puts them back to known values before a parse, and
 * the table tests do so again for each row. The parse helper turns a list of strings into an
 * argument vector and captures standard output around the call. Log lines are a separate channel,
 * checked through LogCapture.
 */
#include "process/commandline.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log_capture.h"
#include "process/startuplimit.h"
#include "settings/globalflagregistry.h"

namespace {

using testing::HasSubstr;
using testing::StartsWith;

constexpr const char* kDefaultPath = "default.json";

// What one parse gave back: the return value and the captured standard output. The settings it
// changed are not copied here, so a test reads them from the globals before the next SetUp.
struct Outcome {
    int result = kStartupGoOn;
    std::string output;
};

class CommandLineTest : public testing::Test {
  protected:
    // Also called by hand between table rows, because one test object serves a whole table and an
    // option set by one row would still be set in the next. useBlake3 is not reset here, so a test
    // that toggles it has to leave it off.
    void SetUp() override {
        autoRestart = false;
        daemonize = false;
        noPidFile = false;
        watchdogEnabled = true;
        startUpLimitSeconds = StartUpLimit::kDefaultSeconds;
        configurationPath = kDefaultPath;
        global_flags::useBlake = false;
    }

    // The arguments are taken by value because the program name is put in front and the parser
    // gets writable pointers into the strings. Those pointers are collected only after the
    // insertion, which may move the strings.
    Outcome parse(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), "meroclient");
        std::vector<char*> argv;
        for (std::string& a : arguments)
            argv.push_back(a.data());
        // The vector ends in a null pointer like the argv of main, but the count passed on leaves
        // it out: parse({"--help"}) gives a count of 2 and three pointers.
        argv.push_back(nullptr);
        testing::internal::CaptureStdout();
        Outcome outcome;
        outcome.result = parse_command_line(static_cast<int>(arguments.size()), argv.data());
        outcome.output = testing::internal::GetCapturedStdout();
        return outcome;
    }
};

// One row of the table: the arguments, then the expected return value and the expected state of
// every setting, including those the row should leave alone.
struct ParseCase {
    std::vector<std::string> arguments;
    int result;
    bool autoRestart, daemonize, noPidFile, watchdog, useBlake;
    std::string path;
};

// A flag name toggles, so useBlake given twice ends disabled. Arguments apply from left to right
// and stay applied after a later failure: with a.json and b.json the first is kept as the path and
// the second fails. For the same reason --daemon before --version is in force, while --daemon
// after --help is not reached.
TEST_F(CommandLineTest, OptionsFlagsAndPaths) {
    const ParseCase cases[] = {
        {{}, kStartupGoOn, false, false, false, true, false, kDefaultPath},
        {{"--autorestart", "--daemon", "--nopid", "--nowatchdog"},
         kStartupGoOn,
         true,
         true,
         true,
         false,
         false,
         kDefaultPath},
        {{"--nowatchdog", "--watchdog"},
         kStartupGoOn,
         false,
         false,
         false,
         true,
         false,
         kDefaultPath},
        {{"other.json"}, kStartupGoOn, false, false, false, true, false, "other.json"},
        {{"--flags"}, kStartupGoOn, false, false, false, true, false, kDefaultPath},
        {{"--flags", "useBlake", "other.json"},
         kStartupGoOn,
         false,
         false,
         false,
         true,
         true,
         "other.json"},
        {{"--flags", "useBlake", "useBlake"},
         kStartupGoOn,
         false,
         false,
         false,
         true,
         false,
         kDefaultPath},
        {{"--flags", "useBlake", "--nopid"},
         kStartupGoOn,
         false,
         false,
         true,
         true,
         true,
         kDefaultPath},
        // An unknown name ends the flag list and is read as an ordinary argument.
        {{"--flags", "noSuchFlag"}, kStartupGoOn, false, false, false, true, false, "noSuchFlag"},
        {{"x.json", "--flags", "noSuchFlag"},
         kStartupEndFailure,
         false,
         false,
         false,
         true,
         false,
         "x.json"},
        {{"a.json", "b.json"}, kStartupEndFailure, false, false, false, true, false, "a.json"},
        {{"--bogus"}, kStartupEndFailure, false, false, false, true, false, kDefaultPath},
        {{"--help", "--daemon"},
         kStartupEndSuccess,
         false,
         false,
         false,
         true,
         false,
         kDefaultPath},
        {{"--daemon", "--version"},
         kStartupEndSuccess,
         false,
         true,
         false,
         true,
         false,
         kDefaultPath},
    };
    for (const ParseCase& c : cases) {
        SetUp();
        const std::string label = testing::PrintToString(c.arguments);
        const Outcome outcome = parse(c.arguments);
        // The label is the printed argument list. Without it a failure inside the loop would not
        // tell which row it belongs to.
        EXPECT_EQ(outcome.result, c.result) << label;
        EXPECT_EQ(autoRestart, c.autoRestart) << label;
        EXPECT_EQ(daemonize, c.daemonize) << label;
        EXPECT_EQ(noPidFile, c.noPidFile) << label;
        EXPECT_EQ(watchdogEnabled, c.watchdog) << label;
        EXPECT_EQ(global_flags::useBlake, c.useBlake) << label;
        EXPECT_EQ(configurationPath, c.path) << label;
    }
}

// Whole seconds from 1 to a day; anything else prints the usage and ends start-up.
TEST_F(CommandLineTest, StartLimitTakesWholeSeconds) {
    // The 0 in the failing rows is a filler that is not compared, since the loop checks the
    // seconds only where start-up goes on. The last row shows that an option is not skipped as a
    // missing value: --nopid is taken as the number and refused.
    const struct {
        std::vector<std::string> arguments;
        int result;
        int seconds;
    } cases[] = {
        {{}, kStartupGoOn, StartUpLimit::kDefaultSeconds},
        {{"--startlimit", "5", "other.json"}, kStartupGoOn, 5},
        {{"--startlimit", "86400"}, kStartupGoOn, 86400},
        {{"--startlimit"}, kStartupEndFailure, 0},
        {{"--startlimit", "0"}, kStartupEndFailure, 0},
        {{"--startlimit", "-3"}, kStartupEndFailure, 0},
        {{"--startlimit", "5s"}, kStartupEndFailure, 0},
        {{"--startlimit", "86401"}, kStartupEndFailure, 0},
        {{"--startlimit", "--nopid"}, kStartupEndFailure, 0},
    };
    for (const auto& c : cases) {
        SetUp();
        const std::string label = testing::PrintToString(c.arguments);
        const Outcome outcome = parse(c.arguments);
        EXPECT_EQ(outcome.result, c.result) << label;
        if (c.result == kStartupGoOn)
            EXPECT_EQ(startUpLimitSeconds, c.seconds) << label;
        else
            EXPECT_THAT(outcome.output, testing::StartsWith("Parameters:\n")) << label;
    }
}

TEST_F(CommandLineTest, UsageGoesToStandardOutput) {
    const std::string usage =
        "Parameters:\n"
        "    --daemon      - fork to background\n"
        "    --nowatchdog  - disable thread watchdog\n"
        "    --autorestart - auto-restart on crash\n"
        "    --nopid       - do not write pid file / ignore check\n"
        "    --startlimit <s> - give up a start-up that takes longer (default 120)\n"
        "    --flags <...> - toggle system-wide flags\n"
        "    --listflags   - list system-wide flags\n"
        "    --version     - print build version\n"
        "\n";
    // An explicit request, an unknown option and a second path print the same text, although
    // --help counts as success and the other two as failures.
    EXPECT_EQ(parse({"--help"}).output, usage);
    EXPECT_EQ(parse({"-x"}).output, usage);
    EXPECT_EQ(parse({"a", "b"}).output, usage);
}

// Naming the flag twice in one list gives both log lines and brings it back to disabled, the state
// the last check expects.
TEST_F(CommandLineTest, FlagChangeIsLogged) {
    LogCapture log;
    parse({"--flags", "useBlake3", "useBlake3"});
    EXPECT_TRUE(log.contains("Global flag changed: useBlake3=enabled"));
    EXPECT_TRUE(log.contains("Global flag changed: useBlake3=disabled"));
    EXPECT_FALSE(global_flags::useBlake3);
}

TEST_F(CommandLineTest, ListFlagsPadsNamesToSixteenColumns) {
    // Static because the registry is given its address and the test does not take the flag out
    // again, so the variable has to outlive this function.
    static bool sixteen = false;
    register_global_flag("sixteenCharFlags", &sixteen);
    global_flags::useBlake = true;
    const Outcome outcome = parse({"--listflags"});
    EXPECT_EQ(outcome.result, kStartupEndSuccess);
    // Names are padded to 16 columns: useBlake has 8 letters and gets 8 spaces, useBlake3 gets 7.
    // A name of exactly 16 letters gets none and runs straight into its state, as the last
    // expectation shows.
    EXPECT_THAT(outcome.output, StartsWith("Available flags:\nuseBlake        enabled\n"
                                           "useBlake3       disabled\n"));
    EXPECT_THAT(outcome.output,
                HasSubstr("\nencryption      disabled\nsixteenCharFlagsdisabled\n"));
}

TEST_F(CommandLineTest, VersionIsTheBuildStamp) {
    const Outcome outcome = parse({"--version"});
    EXPECT_EQ(outcome.result, kStartupEndSuccess);
    // The pattern has to match the whole output, so it also rules out extra text before or after
    // the stamp line.
    EXPECT_THAT(outcome.output, testing::MatchesRegex("[0-9]{8}-[0-9]{4}-[0-9a-f]+-[^ ]+\n"));
}

}  // namespace
