// The writer's checksums, JFFS2 node checks and readers of the kernel's text files.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "crc32.h"
#include "jffs2.h"
#include "mtdverify.h"
#include "procfiles.h"

namespace {

const uint8_t kAbc[] = {'a', 'b', 'c'};

TEST(FlashmendCrcTest, KnownValueAlsoPiecewise) {
    EXPECT_EQ(crc32(0, kAbc, 3), 0x352441C2u);
    EXPECT_EQ(crc32(crc32(crc32(0, kAbc, 1), kAbc + 1, 0), kAbc + 1, 2), 0x352441C2u);
    EXPECT_EQ(crc32(0, kAbc, 0), 0u);
}

TEST(FlashmendJffs2Test, NodeHeaders) {
    uint8_t node[kJffs2NodeHeaderBytes];
    MtdPartInitJFFS2Node(node, kJffs2CleanMarker, 12);
    const uint8_t marker[] = {0x85, 0x19, 0x03, 0x20, 0x0C, 0x00,
                              0x00, 0x00, 0xB1, 0xB0, 0x1E, 0xE4};
    EXPECT_EQ(std::memcmp(node, marker, sizeof marker), 0);
    MtdPartInitJFFS2Node(node, kJffs2Padding, 1048);
    const uint8_t padding[] = {0x85, 0x19, 0x04, 0x20, 0x18, 0x04, 0x00, 0x00};
    EXPECT_EQ(std::memcmp(node, padding, sizeof padding), 0);
}

struct BlockCase {
    const char* name;
    bool nand;
    std::vector<size_t> markersAt;  // offsets of clean markers in a 4096-byte block
    bool magicAtStart;
    bool markerAtStart;
    const char* error;  // substring, empty when accepted
};

void PrintTo(const BlockCase& c, std::ostream* out) {
    *out << c.name;
}

class FlashmendBlockCheckTest : public ::testing::TestWithParam<BlockCase> {};

TEST_P(FlashmendBlockCheckTest, Checks) {
    const BlockCase& c = GetParam();
    uint8_t marker[kJffs2NodeHeaderBytes];
    MtdPartInitJFFS2Node(marker, kJffs2CleanMarker, 12);
    std::vector<uint8_t> block(4096, 0x5A);
    if (c.magicAtStart) {
        block[0] = 0x85;
        block[1] = 0x19;
    }
    for (size_t at : c.markersAt)
        std::memcpy(block.data() + at, marker, sizeof marker);
    Jffs2BlockCheck check = checkJffs2Block(c.nand, marker, block.data(), block.size());
    EXPECT_EQ(check.cleanMarkerAtStart, c.markerAtStart);
    if (c.error[0] == '\0')
        EXPECT_EQ(check.error, "");
    else
        EXPECT_NE(check.error.find(c.error), std::string::npos) << check.error;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FlashmendBlockCheckTest,
    ::testing::Values(
        BlockCase{"NorWithMarker", false, {0}, false, true, ""},
        BlockCase{"NorWithoutMarker", false, {}, true, false, "No CleanMarkers present"},
        // An image made with half the erase size has a marker again in the middle.
        BlockCase{"NorHalfEraseSize", false, {0, 2048}, false, true, "at offset 0x00000800"},
        BlockCase{"NorMarkerAtFirstOffset", false, {0, 16}, false, true, "at offset 0x00000010"},
        BlockCase{"NandNode", true, {}, true, false, ""},
        BlockCase{"NandMarkerInImage", true, {0}, false, true, ""},
        BlockCase{"NandNoNode", true, {}, false, false, "No JFFS2 Header"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FlashmendJffs2Test, ShortBlocks) {
    uint8_t marker[kJffs2NodeHeaderBytes];
    MtdPartInitJFFS2Node(marker, kJffs2CleanMarker, 12);
    EXPECT_NE(checkJffs2Block(true, marker, marker, 1).error, "");
    EXPECT_EQ(checkJffs2Block(false, marker, marker, 4).error, "");
    EXPECT_NE(checkJffs2Block(false, marker, marker, 3).error, "");
}

TEST(FlashmendProcTest, MtdLines) {
    auto entry = parseProcMtdLine("mtd3: 00400000 00020000 \"Kernel\"");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->number, 3u);
    EXPECT_EQ(entry->size, 0x400000u);
    EXPECT_EQ(entry->eraseSize, 0x20000u);
    EXPECT_EQ(partKindOf(entry->name), kKindKernel);
    EXPECT_FALSE(parseProcMtdLine("mtd3: 00400000 00020000"));
    EXPECT_FALSE(parseProcMtdLine("dev:    size   erasesize  name"));
    EXPECT_EQ(parseProcMtdLine("mtd0: 1 1 " + std::string(300, 'x'))->name.size(), 199u);
    EXPECT_EQ(partKindOf("\"Bstrm-U-Boot\""), kKindBootstream);
    EXPECT_EQ(partKindOf("\"U-Boot-env\""), kKindUBoot);
    EXPECT_EQ(partKindOf("Kernel"), kKindUnknown);
}

TEST(FlashmendProcTest, OtherFiles) {
    auto mount = parseMountLine("/dev/mtdblock2 /mnt/a\\040b\\134c jffs2 rw 0 0");
    ASSERT_TRUE(mount);
    EXPECT_EQ(mount->mountPoint, "/mnt/a b\\c");
    EXPECT_EQ(parseMountLine("/dev/x /a\\04")->mountPoint, "/a\\04");
    EXPECT_FALSE(parseMountLine("   "));
    EXPECT_EQ(rootDeviceFromCmdline("console=ttyS0 root=/dev/mtdblock4 rw"), "/dev/mtdblock4");
    EXPECT_EQ(rootDeviceFromCmdline("root=" + std::string(40, 'r')), std::string(31, 'r'));
    EXPECT_EQ(rootDeviceFromCmdline("console=ttyS0"), "");
    EXPECT_EQ(platformIdFromCpuinfo("Hardware : x\nMachine ID\t: 3737\nRevision : 0\n"), 3737);
    EXPECT_EQ(platformIdFromCpuinfo("Machine ID : 99999999999\n"), -1);
    EXPECT_EQ(platformIdFromCpuinfo("Machine ID without colon\n"), -1);
    EXPECT_EQ(platformIdFromCpuinfo(""), -1);
    EXPECT_TRUE(isOobAtomicPlatform(2517));
    EXPECT_FALSE(isOobAtomicPlatform(3350));
}

TEST(FlashmendVerifyTest, MemCmp) {
    const uint8_t a[] = {1, 2, 3, 4};
    const uint8_t b[] = {1, 2, 9, 4};
    EXPECT_EQ(MemCmp(a, b, 4), 2);
    EXPECT_EQ(MemCmp(a, b, 2), -1);
    EXPECT_EQ(MemCmp(a, b, 0), -1);
}

}  // namespace
