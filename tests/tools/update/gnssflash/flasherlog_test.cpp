/*
 * Captures both standard streams around logMessage and matches the whole output against a pattern,
 * so a row fixes the prefix, the line end and the stream of one level. The other tests cover the
 * cut of an overlong line and deadline comparison across a 32-bit wrap. Verbosity is set globally
 * through setLogVerbosity before each message.
 */
#include <gtest/gtest.h>

#include <regex>

#include "flasherlog.h"

TEST(GnssFlashLog, LevelsPrefixesAndStreams) {
    struct Case {
        int verbosity;
        int level;
        const char* out;  // regular expressions of the whole output
        const char* err;
    } cases[] = {
        {0, kLogError, "", R"(^ *\d+\.\d ERROR: text 7\r\n$)"},
        {0, kLogWarning, R"(^ *\d+\.\d WARNING: text 7\r\n$)", ""},
        {0, kLogResult, R"(^ *\d+\.\d text 7\r\n$)", ""},
        {0, kLogStep, R"(^ *\d+\.\d  text 7\r\n$)", ""},
        {0, kLogDetail, R"(^ *\d+\.\d text 7\r\n$)", ""},
        {0, kLogDebug, "^$", ""},
        {1, kLogDebug, R"(^ *\d+\.\d   - text 7\r\n$)", ""},
        {2, 6, "^$", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.verbosity << " " << c.level);
        setLogVerbosity(c.verbosity);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        logMessage(c.level, "text %d", 7);
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(std::regex_search(out, std::regex(c.out))) << out;
        EXPECT_TRUE(std::regex_search(err, std::regex(c.err))) << err;
    }
    // The setting outlives this test, so it returns to 0 for the tests that run later in the
    // process.
    setLogVerbosity(0);
}

TEST(GnssFlashLog, LongTextIsCutAndPercentSignsStayText) {
    testing::internal::CaptureStdout();
    logMessage(kLogResult, "%s", std::string(3000, 'x').c_str());
    logMessage(kLogResult, "%s", "100%s done %n");
    const std::string out = testing::internal::GetCapturedStdout();
    const size_t firstEnd = out.find("\r\n");
    ASSERT_NE(firstEnd, std::string::npos);
    // Position of the line end plus its two bytes is the whole first line: 1023 bytes, though 3000
    // characters were passed.
    EXPECT_EQ(firstEnd + 2, 1024u - 1) << "one line buffer, line end kept";
    EXPECT_NE(out.find("100%s done %n\r\n"), std::string::npos);
}

TEST(GnssFlashLog, DeadlinesSurviveTheClockWrap) {
    // The first argument is the current time. In 32-bit arithmetic 5 - 0xFFFFFFF0 is 21, so the
    // deadline passed 21 ticks ago.
    EXPECT_TRUE(deadlineReached(5, 0xFFFFFFF0u));
    EXPECT_FALSE(deadlineReached(0xFFFFFFF0u, 5));
    EXPECT_TRUE(deadlineReached(1000, 1000));
}
