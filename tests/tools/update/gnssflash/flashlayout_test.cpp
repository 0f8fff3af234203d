/*
 * Checks the parser for flash definition text and the sector arithmetic that works on its result.
 * Parser rows look up one fixed chip key and expect either a total size with a group count or a
 * refusal. The arithmetic runs on hand-built layouts of {sector count, sector size in bytes} and
 * expects -1 where a sector or range does not fit.
 */
#include <gtest/gtest.h>

#include "flashlayout.h"

TEST(GnssFlashLayout, DefinitionTable) {
    struct Case {
        const char* name;
        const char* text;
        std::optional<uint32_t> size;
        // Counts groups, not sectors: "16x4, 1x64, 31x64" has 3 groups but 48 sectors, together
        // 2112 KiB or 2162688 bytes.
        size_t blocks;
    } cases[] = {
        {"example", "0x00BF-0x2541 = 16x4, 1x64, 31x64;\n", 2162688, 3},
        {"two blocks, blanks before ;", "0x00BF-0x2541=2x64,2x64   ;", 262144, 2},
        {"value on a later line", "0x00BF-0x2541\n\t= 4x64\r\n", 262144, 1},
        {"key inside other text", "chip 0x00BF-0x2541 sst == 2x4", 8192, 1},
        {"other chip only", "0x0001-0x2249 = 8x8;", std::nullopt, 0},
        {"no equals sign", "0x00BF-0x2541 4x64", std::nullopt, 0},
        {"zero count", "0x00BF-0x2541 = 0x64;", std::nullopt, 0},
        {"unit letter", "0x00BF-0x2541 = 4x64k;", std::nullopt, 0},
        {"stray word", "0x00BF-0x2541 = 4x64, big;", std::nullopt, 0},
        {"larger than the receiver maps", "0x00BF-0x2541 = 9999x4096;", std::nullopt, 0},
        {"empty value", "0x00BF-0x2541 = ;", std::nullopt, 0},
        {"lower-case key does not match", "0x00bf-0x2541 = 1x4;", std::nullopt, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto layout = parseFlashDefinition(c.text, 0x00BF, 0x2541);
        // Must stop the test on a mismatch, because the size comparison below dereferences c.size.
        ASSERT_EQ(layout.has_value(), c.size.has_value());
        if (layout) {
            EXPECT_EQ(flashSizeOf(*layout), *c.size);
            EXPECT_EQ(layout->size(), c.blocks);
        }
    }
}

TEST(GnssFlashLayout, SectorArithmetic) {
    const FlashLayout four{{4, 65536}};
    EXPECT_EQ(sectorOfAddress(0x800000 + 65536, 0x800000, 0, four), 1);
    EXPECT_EQ(sectorOfAddress(0x800000 + 65535, 0x800000, 0, four), 0);
    EXPECT_EQ(sectorOfAddress(0x800000 + 4 * 65536, 0x800000, 0, four), -1);
    EXPECT_EQ(firstPacketOfSector(0, 2, four, 512), 256);
    EXPECT_EQ(firstPacketOfSector(0, 4, four, 512), -1);
    EXPECT_EQ(sectorCountForRange(0, 65537, four), 2);
    EXPECT_EQ(sectorCountForRange(0, 4 * 65536, four), 4);
    EXPECT_EQ(sectorCountForRange(0, 4 * 65536 + 1, four), -1);
    EXPECT_EQ(packetOfAddress(0x800000 + 1023, 0x800000, 512), 1u);

    // An image offset inside a sector counts from that sector's start.
    const FlashLayout mixed{{16, 4096}, {1, 65536}};
    // The range 0x1200 to 0x2200 touches the sectors starting at 0x1000 and 0x2000.
    EXPECT_EQ(sectorCountForRange(0x1200, 0x1000, mixed), 2);
    EXPECT_EQ(sectorStart(0x1200, 0, mixed), 0x1000u);
    // Sector 0 of the image is flash sector 1, so 15 means flash sector 16, the large one at 16 *
    // 4096.
    EXPECT_EQ(sectorStart(0x1200, 15, mixed), 0x10000u);
    // Image sector 1 starts at 0x2000, which is 0xE00 bytes after the image start, hence packet 7.
    EXPECT_EQ(firstPacketOfSector(0x1200, 1, mixed, 512), 0x0E00 / 512);
    EXPECT_EQ(sectorOfAddress(0x801200, 0x801200, 0x1200, mixed), 0);
    // Flash offset 0xFFF lies in the sector before the one holding the image start.
    EXPECT_EQ(sectorOfAddress(0x800FFF, 0x801200, 0x1200, mixed), -1);
    // With erase all from an offset, the rest of the flash.
    EXPECT_EQ(sectorCountForRange(0x10000, 65536, mixed), 1);
}
