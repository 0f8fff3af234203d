// tpmrand on the real TSS library (no TSS daemon here) and on the stand-in library.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "tool_run.h"

namespace {

// Runs tpmrand and checks its exit status, its raw output and the library calls it makes.
// standIn() points the dynamic loader at a replacement TSS library, which fails at a chosen step
// and logs its calls to a file that calls() reads back. One test uses the real library instead and
// relies on no daemon answering. Statuses 1 to 4 name the library step that failed, and 5 covers a
// bad count or output that cannot be written.
class TpmrandTest : public ::testing::Test {
  protected:
    // tpmrand with the stand-in library, failing at `failing` (none when empty).
    ToolResult standIn(std::vector<std::string> arguments, const std::string& failing = "",
                       const std::string& outputPath = "") {
        arguments.insert(arguments.begin(), TPMRAND_PATH);
        return run_tool(arguments, {.environment = {{"LD_LIBRARY_PATH", TSPISTUB_DIR},
                                                    {"TSPISTUB_FAIL", failing},
                                                    {"TSPISTUB_LOG", calls_}},
                                    .outputPath = outputPath});
    }
    std::string calls() const { return read_file(calls_); }

    // Must stay declared before calls_, whose initial value is built from it.
    TempDirectory dir_;
    std::string calls_ = dir_.file("calls");
};

TEST_F(TpmrandTest, RealLibraryWithoutDaemonFailsAtConnect) {
    const ToolResult result = run_tool({TPMRAND_PATH, "8"});
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_EQ(result.err.rfind("Tspi_Context_Connect: ", 0), 0u) << result.err;
    EXPECT_EQ(result.out, "");
}

TEST_F(TpmrandTest, EachFailingStepHasItsStatusAndMessage) {
    const std::vector<std::tuple<std::string, int, std::string>> steps = {
        {"create", 1, "Tspi_Context_Create"},
        {"connect", 2, "Tspi_Context_Connect"},
        {"tpm", 3, "Tspi_Context_GetTpmObject"},
        {"random", 4, "Tspi_TPM_GetRandom"},
    };
    for (const auto& [failing, status, step] : steps) {
        const ToolResult result = standIn({}, failing);
        EXPECT_EQ(result.exitCode, status) << failing;
        // Comparing the whole text also shows that a failed step is reported once and followed by
        // no second error.
        EXPECT_EQ(result.err, step + ": stand-in failure 0x11\n");
        EXPECT_EQ(result.out, "");
    }
}

TEST_F(TpmrandTest, WritesTheBytesRawThenFreesAndCloses) {
    const ToolResult byDefault = standIn({});
    EXPECT_EQ(byDefault.exitCode, 0) << byDefault.err;
    std::string expected;
    for (int i = 0; i < 32; ++i)
        expected += static_cast<char>(i);
    EXPECT_EQ(byDefault.out, expected);
    EXPECT_EQ(calls(), "create\nconnect\ntpm\nrandom\nfree\nclose\n");

    // The length is given because the first byte is zero and would otherwise end the string at
    // once.
    EXPECT_EQ(standIn({"3"}).out, std::string("\0\1\2", 3));
    const ToolResult none = standIn({"0"});
    EXPECT_EQ(none.exitCode, 0);
    EXPECT_EQ(none.out, "");
}

TEST_F(TpmrandTest, FailedReleaseIsReportedButSucceeds) {
    // Both releases come after the four bytes have been written, so the output is complete and the
    // status stays 0.
    for (const std::string failing : {"free", "close"}) {
        const ToolResult result = standIn({"4"}, failing);
        EXPECT_EQ(result.exitCode, 0) << failing;
        EXPECT_EQ(result.out.size(), 4u);
        EXPECT_NE(result.err.find(failing == "free" ? "Tspi_Context_FreeMemory: stand-in"
                                                    : "Tspi_Context_Close: stand-in"),
                  std::string::npos)
            << result.err;
    }
}

TEST_F(TpmrandTest, RefusesCountsThatAreNotDecimal32Bit) {
    // 4294967296 is 2^32, one more than fits; the longer number does not even fit in 64 bits.
    for (const std::string count : {"-1", "abc", "12x", "", "4294967296", "99999999999999999999"}) {
        const ToolResult result = standIn({count});
        EXPECT_EQ(result.exitCode, 5) << count;
        EXPECT_EQ(result.out, "");
    }
    // The count is checked before the library is touched, so no log was written and reading it
    // gives an empty text.
    EXPECT_EQ(calls(), "");
    // The largest valid count gets as far as the random step, which is made to fail so that 4 GiB
    // are never produced.
    EXPECT_EQ(standIn({"4294967295"}, "random").exitCode, 4);
}

TEST_F(TpmrandTest, OutputThatCannotBeWrittenEndsWith5) {
    // /dev/full refuses every write with "No space left on device".
    const ToolResult full = standIn({"16"}, "", "/dev/full");
    EXPECT_EQ(full.exitCode, 5);
    EXPECT_NE(full.err.find("write: No space left on device"), std::string::npos) << full.err;
    // The memory and the context are released even when the write has failed.
    EXPECT_NE(calls().find("free\nclose\n"), std::string::npos);

    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    close(fds[0]);  // nobody reads
    const ToolResult closed =
        run_tool({TPMRAND_PATH, "16"},
                 {.environment = {{"LD_LIBRARY_PATH", TSPISTUB_DIR}}, .outputFd = fds[1]});
    close(fds[1]);
    // Status 5 with a message, not -1, shows that the tool outlives SIGPIPE and reports the failed
    // write itself.
    EXPECT_EQ(closed.exitCode, 5);
    EXPECT_NE(closed.err.find("write: Broken pipe"), std::string::npos) << closed.err;
}

}  // namespace
