/*
 * Runs the image check over generated, damaged and minimal images, then looks at the version text,
 * the ROM version and the rule that matches an image to a receiver. makeImage supplies full images
 * with correct running sums, which the tests then alter; smallImage builds tiny ones whose
 * checksum words the caller chooses.
 */
#include <gtest/gtest.h>

#include "firmwareimage.h"
#include "imagemaker.h"

using imagemaker::ImageSpec;

namespace {

// A header with C − A = pairAt, no version text, and the given two checksum words.
Bytes smallImage(uint32_t pairAt, uint32_t first, uint32_t second) {
    // Never shorter than 48 bytes, and always with room for both checksum words: pairAt 4 gives 48
    // bytes, pairAt 100 would give 108.
    Bytes image(std::max<uint32_t>(48, pairAt + 8), 0);
    imagemaker::put32(image, 0, imagemaker::kMagicUbx5);
    imagemaker::put32(image, 12, 0x800000);
    imagemaker::put32(image, 16, 0x800000);
    imagemaker::put32(image, 20, 0x800000 + pairAt);
    // With pairAt 0 the two words would overwrite the magic, so they are left out.
    if (pairAt >= 4) {
        imagemaker::put32(image, pairAt, first);
        imagemaker::put32(image, pairAt + 4, second);
    }
    return image;
}

}  // namespace

// With C - A = 4 the summed area, which begins at offset 4, is empty. Both sums are then 0, and
// only zero words pass.
TEST(GnssFirmwareImage, CheckTable) {
    Bytes badSum = imagemaker::makeImage({});
    // Byte 100 lies inside the summed area, so one flipped bit no longer agrees with the stored
    // sums.
    badSum[100] ^= 1;
    Bytes badAddress = imagemaker::makeImage({});
    imagemaker::put32(badAddress, 16, 0x1000000);
    Bytes truncated = imagemaker::makeImage({});
    // The pair starts at 5992 in a 6000-byte image; after the cut only its first word remains.
    truncated.resize(truncated.size() - 4);
    const Bytes good = imagemaker::makeImage({});
    struct Case {
        const char* name;
        Bytes image;
        bool valid;
    } cases[] = {
        {"generated", good, true},
        {"UB51 magic", imagemaker::makeImage({.magic = 0x31354255}), true},
        {"47 bytes", Bytes(good.begin(), good.begin() + 47), false},
        {"other magic", imagemaker::makeImage({.magic = 0x12345678}), false},
        {"wrong sum", badSum, false},
        {"address outside flash", badAddress, false},
        {"pair cut off", truncated, false},
        {"C - A = 4 with zero words", smallImage(4, 0, 0), true},
        {"C - A = 4 with other words", smallImage(4, 1, 0), false},
        {"C = A", smallImage(0, 0, 0), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(checkImage(c.image.data(), c.image.size()).has_value(), c.valid);
    }
}

TEST(GnssFirmwareImage, VersionTextAndRom) {
    // 6000 is the default size in ImageSpec and has to follow it.
    const auto header = checkImage(imagemaker::makeImage({}).data(), 6000);
    ASSERT_TRUE(header);
    EXPECT_EQ(header->versionText, "7.03 (45969)");
    EXPECT_EQ(header->romVersion, 4);
    EXPECT_EQ(header->baseAddress, 0x800000u);
    for (const char* text : {"0.1", "9.1", "X"}) {
        const Bytes image = imagemaker::makeImage({.version = text});
        // These images still pass the check; an unsuitable text only leaves versionText empty.
        EXPECT_EQ(checkImage(image.data(), image.size())->versionText, "") << text;
    }
    const Bytes longText = imagemaker::makeImage({.version = std::string(80, '5')});
    // The text is limited to 59 characters, however long it is in the image.
    EXPECT_EQ(checkImage(longText.data(), longText.size())->versionText, std::string(59, '5'));
}

TEST(GnssFirmwareImage, RomCompatibility) {
    struct Case {
        int image;
        // One bit for each accepted ROM version: 0x30 has bits 4 and 5 set, so receivers 4 and 5
        // match and 3 does not. With a mask of 0 the image's own version decides.
        uint8_t mask;
        int receiver;
        bool ok;
    } cases[] = {
        {0, 0x30, 4, true}, {0, 0x30, 5, true}, {0, 0x30, 3, false}, {4, 0, 4, true},
        {4, 0, 5, false},   {127, 0, 3, true},  {3, 0, 0, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(checkRomVersion(c.image, c.mask, c.receiver), c.ok)
            << c.image << " " << int{c.mask} << " " << c.receiver;
    EXPECT_EQ(romVersionFromWord(0x00000000), 2);
    EXPECT_EQ(romVersionFromWord(0xE046F6C8), 3);
    EXPECT_EQ(romVersionFromWord(0xA5A5A5A5), 6);
    EXPECT_EQ(romVersionFromWord(0x12345678), 0);
}
