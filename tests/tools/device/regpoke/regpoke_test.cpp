// regpoke against a sparse file standing in for physical memory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>

#include "tool_run.h"

namespace {

// Checks regpoke from the outside, through its exit code, its printed text and the words it leaves
// in a file used as memory. The fixture makes a fresh file for each test, with physical addresses
// used directly as file offsets. setWord() prepares registers, regpoke() runs the tool with
// REGPOKE_MEM naming that file, and wordAt() reads back what was stored. The file is sparse, so
// its roughly 44 MB take up hardly any disk space and untouched registers read as zero.
constexpr uint64_t kMemoryBytes = 0x02A21000;  // past the highest register's page

class RegpokeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        memory_ = dir_.file("mem");
        // resize_file needs an existing file, so an empty one is written first.
        write_file(memory_, "");
        std::filesystem::resize_file(memory_, kMemoryBytes);
    }

    ToolResult regpoke(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), REGPOKE_PATH);
        return run_tool(arguments, {.environment = {{"REGPOKE_MEM", memory_}}});
    }

    uint32_t wordAt(uint32_t address) {
        // The word is copied in the byte order of the host, the same way setWord() stores it.
        uint32_t word = 0;
        const int fd = open(memory_.c_str(), O_RDONLY);
        EXPECT_EQ(pread(fd, &word, sizeof(word), address), static_cast<ssize_t>(sizeof(word)));
        close(fd);
        return word;
    }

    void setWord(uint32_t address, uint32_t word) {
        const int fd = open(memory_.c_str(), O_WRONLY);
        EXPECT_EQ(pwrite(fd, &word, sizeof(word), address), static_cast<ssize_t>(sizeof(word)));
        close(fd);
    }

    TempDirectory dir_;
    std::string memory_;
};

TEST_F(RegpokeTest, SetsANamedRegisterAndKeepsTheOtherWords) {
    // The neighbour four bytes up is filled first, so a write wider than 32 bits would show.
    setWord(0x02600004, 0xDEADBEEF);
    const ToolResult result = regpoke({"IPU1_CONF", "0x20"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    // rfind with position 0 can only match at the start, so this is a prefix test; the virtual
    // address after it differs from run to run and is left out.
    EXPECT_EQ(result.out.rfind("Wrote 0x00000020 at 0x02600000 (virt: 0x", 0), 0u) << result.out;
    EXPECT_EQ(wordAt(0x02600000), 0x20u);
    EXPECT_EQ(wordAt(0x02600004), 0xDEADBEEFu);
}

TEST_F(RegpokeTest, RefusesBadValuesAndUnknownNamesWithoutWriting) {
    setWord(0x02600000, 0x11223344);
    // Values are hexadecimal: 100000000 is 2^32 and needs 33 bits, though as a decimal number it
    // would fit. IPU1_CON shows that part of a name is not enough for a write.
    for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
             {"IPU1_CONF", "zz"},
             {"IPU1_CONF", "100000000"},
             {"IPU1_CONF", ""},
             {"IPU1_CON", "20"},
             {"NO_SUCH_REGISTER", "20"},
         }) {
        const ToolResult result = regpoke({name, value});
        EXPECT_EQ(result.exitCode, 1) << name << " " << value;
        EXPECT_EQ(result.out.find("Wrote"), std::string::npos) << result.out;
    }
    EXPECT_EQ(wordAt(0x02600000), 0x11223344u);
}

TEST_F(RegpokeTest, DumpsMatchingRowsWithValueAndBits) {
    // Setting only the highest and the lowest bit shows that the bits are printed from the most
    // significant one down.
    setWord(0x0260003C, 0x80000001);
    const ToolResult result = regpoke({"ipu1_int_ctrl_1"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_NE(result.out.find("\nIPU1 (#0) Interrupt Control Register 1\nIPU1_INT_CTRL_1          "
                              "0x80000001  -> 10000000 00000000 00000000 00000001\n"),
              std::string::npos)
        << result.out;
    // A dump takes a part of a name in either case, so ipu1_int_ctrl_1 also brings up 10 to 15 but
    // not 2.
    for (int n = 10; n <= 15; ++n)
        EXPECT_NE(result.out.find("IPU1_INT_CTRL_" + std::to_string(n) + " "), std::string::npos);
    EXPECT_EQ(result.out.find("IPU1_INT_CTRL_2 "), std::string::npos);
}

TEST_F(RegpokeTest, SharedAddressPrintsOneHeaderInAFullDump) {
    // CCM_ANALOG_MISC1 and PMU_MISC1 name the same address. The full dump prints just the first
    // header, while asking for pmu_misc1 alone prints its own.
    const ToolResult all = regpoke({});
    ASSERT_EQ(all.exitCode, 0) << all.err;
    EXPECT_NE(all.out.find("\nCCM_ANALOG_MISC1\n"), std::string::npos);
    EXPECT_EQ(all.out.find("\nPMU_MISC1\n"), std::string::npos);
    EXPECT_NE(all.out.find("\nMMDC Core Control Register\nMMDC1_MDCTL "), std::string::npos);

    const ToolResult alone = regpoke({"pmu_misc1"});
    EXPECT_EQ(alone.exitCode, 0);
    EXPECT_EQ(alone.out.rfind("\nPMU_MISC1\nPMU_MISC1 ", 0), 0u) << alone.out;
}

TEST_F(RegpokeTest, DumpsAFileItMayOnlyRead) {
    // As root the mode alone would not stop a read-write open, so the tool runs as nobody.
    chmod(dir_.path().c_str(), 0755);
    // The directory was opened to others above so that the unprivileged user can reach the file,
    // which nobody may now write by mode.
    chmod(memory_.c_str(), 0444);
    std::vector<std::string> asUser;
    if (geteuid() == 0)
        asUser = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    // Without root the prefix stays empty and the tool runs directly, as the mode already binds
    // the file's owner.
    std::vector<std::string> dump = asUser, set = asUser;
    dump.insert(dump.end(), {REGPOKE_PATH, "IPU1_CONF"});
    set.insert(set.end(), {REGPOKE_PATH, "IPU1_CONF", "20"});
    const ToolOptions options{.environment = {{"REGPOKE_MEM", memory_}}};

    const ToolResult dumped = run_tool(dump, options);
    EXPECT_EQ(dumped.exitCode, 0) << dumped.err;
    // The register was never set, so the hole in the file reads as zero.
    EXPECT_NE(dumped.out.find("IPU1_CONF                0x00000000"), std::string::npos);
    const ToolResult refused = run_tool(set, options);
    EXPECT_EQ(refused.exitCode, 1);
    // The message names /dev/mem even when REGPOKE_MEM has put another file in its place.
    EXPECT_NE(refused.err.find("open(\"/dev/mem\")"), std::string::npos) << refused.err;
}

TEST_F(RegpokeTest, FileTooShortForTheRegisterIsAnErrorNotACrash) {
    // The file now ends exactly where IPU1_CONF begins: its last byte is at 0x025FFFFF. A tool
    // killed by a signal would give -1 here, not 1.
    std::filesystem::resize_file(memory_, 0x02600000);
    const ToolResult result = regpoke({"IPU1_CONF", "20"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err, "Address 0x02600000 is past the end of " + memory_ + "\n");
    EXPECT_EQ(regpoke({"IPU2_CONF"}).exitCode, 1);
}

TEST_F(RegpokeTest, UsageAndMissingMatches) {
    EXPECT_EQ(regpoke({"--help"}).exitCode, 0);
    // One argument dumps and two write, so three are a usage error; the usage text goes to
    // standard output even then.
    const ToolResult usage = regpoke({"a", "b", "c"});
    EXPECT_EQ(usage.exitCode, 1);
    EXPECT_NE(usage.out.find("for i.MX6 CPU (version 2017.04)\nUsage: "), std::string::npos);
    const ToolResult none = regpoke({"NOTHING_LIKE_IT"});
    EXPECT_EQ(none.exitCode, 1);
    EXPECT_EQ(none.out, "No matching register found\n");
}

}  // namespace
