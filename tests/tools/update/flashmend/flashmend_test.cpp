// flashmend against the MTD simulator, started as a child process.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "expected_flash.h"
#include "simboard.h"

namespace {

// The expected NAND contents are built from these values, so they must agree with the default
// Geometry. They give 16384 / 2048 = 8 pages and 8 * 64 = 512 spare bytes per block.
constexpr uint32_t kErase = 16384;
constexpr uint32_t kPage = 2048;
constexpr uint32_t kOob = 64;
constexpr uint32_t kBlocks = 8;

// The range is not checked: from + count must not exceed the size of bytes.
Bytes slice(const Bytes& bytes, size_t from, size_t count) {
    return Bytes(bytes.begin() + static_cast<long>(from),
                 bytes.begin() + static_cast<long>(from + count));
}

// Overwrites in place and never grows the target, so at + part.size() must stay within bytes.
// Later calls win where ranges overlap, which the tests use to lay a padding node over zeros.
void put(Bytes& bytes, size_t at, const Bytes& part) {
    std::copy(part.begin(), part.end(), bytes.begin() + static_cast<long>(at));
}

// A NAND JFFS2 image across a bad block: the data continue in the next good block, the 1000-byte
// tail of a page is padded with zeros behind a padding node, every good block gets a clean
// marker in its first page's spare area (autoplacement: first free region at 2), the bad block
// stays untouched.
TEST(FlashmendTest, NandJffs2ImageAcrossBadBlockMatchesIndependentFlash) {
    SimBoard board;
    Geometry geometry;
    geometry.badBlocks = {1};
    geometry.extra = "oobsel auto 2 38\n";
    board.addDevice(geometry);
    // Taken before the run because the expected contents of the bad block are whatever it held at
    // the start, in the data and in the spare area.
    Bytes flashBefore = readBytes(board.device(0));
    Bytes oobBefore = readBytes(board.device(0) + ".oob");
    // 16384 + 4096 + 1000 = 21480 bytes: one full block, two full pages and a partial page, so
    // both the skip over block 1 and the padding of the last page are exercised.
    const size_t size = kErase + 2 * kPage + 1000;
    Bytes image = jffs2Image(size, kErase, 1);
    writeBytes(board.work("rootfs.jffs2"), image);

    RunResult result = board.run({"-v", board.work("rootfs.jffs2"), "0"});
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("Verifying: complete"), std::string::npos);

    // Starts as all 0xFF since every good block is erased, including those the image does not
    // reach.
    Bytes flash(size_t{kErase} * kBlocks, 0xFF);
    put(flash, 0, slice(image, 0, kErase));
    put(flash, kErase, slice(flashBefore, kErase, kErase));
    // The second part of the image, 5096 bytes from offset 16384, lands at 32768 because block 1
    // is skipped.
    put(flash, 2 * kErase, slice(image, kErase, size - kErase));
    // The data end at 32768 + 4096 + 1000 = 37864 and their page at 38912, which leaves 1048 bytes
    // to pad.
    size_t tail = 2 * kErase + 2 * kPage + 1000;
    std::fill(flash.begin() + static_cast<long>(tail),
              flash.begin() + static_cast<long>(2 * kErase + 3 * kPage), 0x00);
    // The node's length field covers the whole gap of 1048 bytes, though its header takes just 12.
    // It has to be placed after the zero fill, which would otherwise wipe it.
    put(flash, tail, jffs2Node(0x2004, 1048));
    EXPECT_EQ(readBytes(board.device(0)), flash);

    const size_t oobPerBlock = kErase / kPage * kOob;
    Bytes oob(oobPerBlock * kBlocks, 0xFF);
    put(oob, oobPerBlock, slice(oobBefore, oobPerBlock, oobPerBlock));
    // Block 1 keeps its old spare bytes, so it gets no marker. For block 2 the marker starts at 2
    // * 512 + 2 = 1026.
    for (uint32_t block = 0; block < kBlocks; ++block)
        if (block != 1)
            put(oob, block * oobPerBlock + 2, {0x85, 0x19, 0x03, 0x20, 0x08, 0x00, 0x00, 0x00});
    EXPECT_EQ(readBytes(board.device(0) + ".oob"), oob);
}

// On NOR the 12-byte clean marker shares the flash with the data: it goes only into erased
// blocks the file does not reach, so a plain image stays intact.
TEST(FlashmendTest, NorCleanMarkersGoOnlyIntoBlocksBeyondTheData) {
    SimBoard board;
    Geometry geometry{.nand = false, .eraseSize = 4096, .writeSize = 1, .oobSize = 0};
    board.addDevice(geometry);
    // 5000 bytes fill block 0 and the first 904 bytes of block 1. The rest of block 1 stays 0xFF,
    // and the first block free for a marker is block 2.
    Bytes image = patternBytes(5000, 2);
    writeBytes(board.work("fpga.bin"), image);

    RunResult result = board.run({"--clean-marker", "-v", board.work("fpga.bin"), "0"});
    ASSERT_EQ(result.status, 0) << result.out << result.err;

    Bytes flash(4096 * kBlocks, 0xFF);
    put(flash, 0, image);
    Bytes marker = {0x85, 0x19, 0x03, 0x20, 0x0C, 0x00, 0x00, 0x00, 0xB1, 0xB0, 0x1E, 0xE4};
    // The literal bytes anchor jffs2Node and its CRC to a known result. Without this check, a
    // fault in the helper could be mistaken for one in flashmend.
    EXPECT_EQ(jffs2Node(0x2003, 12), marker);
    for (uint32_t block = 2; block < kBlocks; ++block)
        put(flash, block * 4096, marker);
    EXPECT_EQ(readBytes(board.device(0)), flash);
}

// A NOR JFFS2 image carries its own clean markers; the blocks after it get theirs at erase time.
TEST(FlashmendTest, NorJffs2ImageKeepsItsMarkersAndLaterBlocksGetNew) {
    SimBoard board;
    board.addDevice(Geometry{.nand = false, .eraseSize = 4096, .writeSize = 1, .oobSize = 0});
    Bytes marker = jffs2Node(0x2003, 12);
    // 7096 bytes reach into block 1, and both blocks touched by the image carry a marker at their
    // start. NorJffs2ImageWithoutCleanMarkersIsRefused shows what happens when they are absent.
    Bytes image = patternBytes(4096 + 3000, 16);
    put(image, 0, marker);
    put(image, 4096, marker);
    writeBytes(board.work("rootfs.jffs2"), image);

    RunResult result = board.run({"-v", board.work("rootfs.jffs2"), "0"});
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    Bytes flash(4096 * kBlocks, 0xFF);
    put(flash, 0, image);
    // The padding runs from 7096 to the end of the erase block at 8192, not to a page end as on
    // NAND, since writeSize is 1 here. The node laid over its start has length 8192 - 7096 = 1096.
    std::fill(flash.begin() + static_cast<long>(image.size()), flash.begin() + 8192, 0x00);
    put(flash, image.size(), jffs2Node(0x2004, 8192 - static_cast<uint32_t>(image.size())));
    for (uint32_t block = 2; block < kBlocks; ++block)
        put(flash, block * 4096, marker);
    EXPECT_EQ(readBytes(board.device(0)), flash);
}

// One malformed description of the device: text replaces the content of file, a path below the
// board's root, and message is the part of the error output that shows which check refused it.
struct ProcCase {
    const char* name;
    const char* file;
    const char* text;
    const char* message;
};

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// ProcCase. It makes failure messages show the case's name instead of a dump of the struct's
// bytes.
void PrintTo(const ProcCase& c, std::ostream* out) {
    *out << c.name;
}

class FlashmendProcFileTest : public ::testing::TestWithParam<ProcCase> {};

TEST_P(FlashmendProcFileTest, MalformedFileIsRefused) {
    const ProcCase& c = GetParam();
    SimBoard board;
    board.addDevice(Geometry{});
    Bytes flashBefore = readBytes(board.device(0));
    // Written after addDevice so that the case's text is what the run reads, whatever addDevice
    // put there for a well-formed device.
    writeText(board.root() + c.file, c.text);
    writeBytes(board.work("data.bin"), patternBytes(3000, 17));
    // Clean markers are asked for because OobSizeUnknown and NoFreeSpare concern the spare area
    // that holds them on NAND.
    RunResult result = board.run({"--clean-marker", board.work("data.bin"), "0"});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    EXPECT_EQ(readBytes(board.device(0)), flashBefore);
}

// MtdTruncated has a header line and no partitions, MtdLineShort ends after the size, and
// MtdOtherPartition lists mtd7 where partition 0 is wanted. NoFreeSpare declares a free region of
// length 0. The names become parts of test names, so they may hold just letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, FlashmendProcFileTest,
    ::testing::Values(
        ProcCase{"MtdTruncated", "/proc/mtd", "dev:    size   erasesize  name\n", "/proc/mtd"},
        ProcCase{"MtdLineShort", "/proc/mtd", "dev:\nmtd0: 00020000\n", "Wrong /proc/mtd line"},
        ProcCase{"MtdOtherPartition", "/proc/mtd", "dev:\nmtd7: 1 1 \"rootfs\"\n",
                 "Wrong partition: mtd7"},
        ProcCase{"OobSizeUnknown", "/dev/mtd0.geometry",
                 "type nand\nerasesize 16384\nwritesize 2048\noobsize 32\n",
                 "unsupported oobsize 32"},
        ProcCase{"NoFreeSpare", "/dev/mtd0.geometry",
                 "type nand\nerasesize 16384\nwritesize 2048\noobsize 64\noobsel auto 0 0\n",
                 "Autoplacement selected and no empty space in oob"},
        ProcCase{"EraseSizeZero", "/dev/mtd0.geometry", "type nor\nerasesize 0\n",
                 "reports erase size 0"}),
    [](const auto& info) { return std::string(info.param.name); });

// One refused run. partitionName includes the double quotes, in the form /proc/mtd uses, and
// options go in front of the file. An option "-c" also makes the test append a checksum.
struct RefusalCase {
    const char* name;
    const char* partitionName;
    const char* file;
    size_t fileSize;
    std::vector<std::string> options;
    const char* message;
};

void PrintTo(const RefusalCase& c, std::ostream* out) {
    *out << c.name;
}

class FlashmendRefusalTest : public ::testing::TestWithParam<RefusalCase> {};

// Each of these is refused before the flash is touched.
TEST_P(FlashmendRefusalTest, ExitsOneAndLeavesFlashByteIdentical) {
    const RefusalCase& c = GetParam();
    SimBoard board;
    Geometry geometry;
    geometry.name = c.partitionName;
    // One of the eight blocks is bad, which leaves 7 * 16384 = 114688 usable bytes.
    // OneByteOverGoodSize depends on this with its file of 114689 bytes.
    geometry.badBlocks = {3};
    board.addDevice(geometry);
    Bytes flashBefore = readBytes(board.device(0));
    Bytes oobBefore = readBytes(board.device(0) + ".oob");
    // The content has a JFFS2 node at every erase block, so a case fails for the reason it names
    // and not because the image is unrecognised.
    writeBytes(board.work(c.file), jffs2Image(c.fileSize, kErase, 3));
    std::vector<std::string> arguments = c.options;
    arguments.push_back(board.work(c.file));
    arguments.push_back("0");
    // With -c the checksum is the third positional argument, after file and partition. The value
    // is fixed and does not match the image, which is what ChecksumMismatch needs.
    if (std::find(c.options.begin(), c.options.end(), "-c") != c.options.end())
        arguments.push_back("12345678");

    RunResult result = board.run(arguments);
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    EXPECT_EQ(readBytes(board.device(0)), flashBefore);
    EXPECT_EQ(readBytes(board.device(0) + ".oob"), oobBefore);
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, FlashmendRefusalTest,
    ::testing::Values(
        RefusalCase{"JffsOnKernel",
                    "\"Kernel\"",
                    "rootfs.jffs2",
                    4096,
                    {},
                    "(Type JFFS2) doesn't match partition type Kernel"},
        RefusalCase{"OneByteOverGoodSize",
                    "\"rootfs\"",
                    "rootfs.jffs2",
                    size_t{kErase} * (kBlocks - 1) + 1,
                    {},
                    "KiB good free"},
        RefusalCase{
            "ChecksumMismatch", "\"rootfs\"", "rootfs.jffs2", 4096, {"-c"}, "CRC32 mismatch on"}),
    [](const auto& info) { return std::string(info.param.name); });

// A NOR JFFS2 image without clean markers is refused by the image checks.
TEST(FlashmendTest, NorJffs2ImageWithoutCleanMarkersIsRefused) {
    SimBoard board;
    board.addDevice(Geometry{.nand = false, .eraseSize = 4096, .writeSize = 1, .oobSize = 0});
    Bytes flashBefore = readBytes(board.device(0));
    // The nodes at 0 and 4096 have the JFFS2 magic but type 0xE001, not the marker type 0x2003.
    // The file is thus recognised as JFFS2 and still has no clean marker.
    writeBytes(board.work("rootfs.jffs2"), jffs2Image(8192, 4096, 4));
    RunResult result = board.run({board.work("rootfs.jffs2"), "0"});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("No CleanMarkers present in image for NOR"), std::string::npos);
    EXPECT_EQ(readBytes(board.device(0)), flashBefore);
}

// One comparison of the flash with a file cut from its own start. changeByte makes the two differ
// in one bit, and each text in expected must occur in the combined output, standard output first.
struct VerifyCase {
    const char* name;
    size_t fileSize;
    bool changeByte;
    int status;
    std::vector<std::string> expected;
};

void PrintTo(const VerifyCase& c, std::ostream* out) {
    *out << c.name;
}

class FlashmendVerifyOnlyTest : public ::testing::TestWithParam<VerifyCase> {};

TEST_P(FlashmendVerifyOnlyTest, ComparesFlashWithFile) {
    const VerifyCase& c = GetParam();
    SimBoard board;
    board.addDevice(Geometry{});
    Bytes flash = readBytes(board.device(0));
    // A file shorter than its last page needs the rest of that page erased.
    std::fill(flash.begin() + 0x3000, flash.begin() + 0x3800, 0xFF);
    // The changed contents go straight into the simulated device, so nothing has to be flashed
    // first. The same bytes serve as the expected contents at the end, as -V must not write.
    writeBytes(board.device(0), flash);
    Bytes file = slice(flash, 0, c.fileSize);
    // The index needs a file longer than 0x1234 bytes; the case that sets changeByte has 0x2000.
    // The flip is made in the file alone, so the flash keeps the original byte.
    if (c.changeByte)
        file[0x1234] ^= 0x40;
    writeBytes(board.work("data.bin"), file);

    RunResult result = board.run({"-V", board.work("data.bin"), "0"});
    EXPECT_EQ(result.status, c.status) << result.out << result.err;
    for (const std::string& text : c.expected)
        EXPECT_NE((result.out + result.err).find(text), std::string::npos) << text << "\n"
                                                                           << result.err;
    EXPECT_EQ(readBytes(board.device(0)), flash);
}

// ByteDiffers expects dumps that start at 0x1230, the 16-byte row holding 0x1234. A file of 0x3100
// bytes ends in the page at 0x3000, which the test erased, so it passes. One of 0x2100 ends in the
// page at 0x2000, which still holds data; its message is matched up to "0x21" because the first
// byte that is not 0xFF may come after 0x2100.
INSTANTIATE_TEST_SUITE_P(
    Cases, FlashmendVerifyOnlyTest,
    ::testing::Values(VerifyCase{"Equal", 0x2000, false, 0, {"Verifying: complete"}},
                      VerifyCase{"ByteDiffers",
                                 0x2000,
                                 true,
                                 1,
                                 {"\nData mismatch @ 0x00001234\n", "Source is\n00001230  ",
                                  "Flash is\n00001230  "}},
                      VerifyCase{"ShortPieceOverErased", 0x3100, false, 0, {"Verifying: complete"}},
                      VerifyCase{
                          "ShortPieceOverData", 0x2100, false, 1, {"Mtd is not empty @ 0x21"}}),
    [](const auto& info) { return std::string(info.param.name); });

// -t copies into a private directory of its own, removed afterwards: a link planted under the
// image's base name is not followed, and two images of one base name keep apart.
TEST(FlashmendTest, TemporaryCopiesStayPrivateAndAreRemoved) {
    SimBoard board;
    board.addDevice(Geometry{});
    board.addDevice(Geometry{});
    std::string tmp = board.work("tmp");
    std::filesystem::create_directories(tmp);
    std::filesystem::create_directories(board.work("a"));
    std::filesystem::create_directories(board.work("b"));
    writeText(board.work("victim"), "keep");
    std::filesystem::create_symlink(board.work("victim"), tmp + "/img.bin");
    // The two images differ in length and seed, so a mix-up between the copies of one base name
    // would show in the flash.
    Bytes first = patternBytes(5000, 5);
    Bytes second = patternBytes(7000, 6);
    writeBytes(board.work("a/img.bin"), first);
    writeBytes(board.work("b/img.bin"), second);

    RunResult result =
        board.run({"-v", "-t", tmp, board.work("a/img.bin"), "0", board.work("b/img.bin"), "1"});
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_EQ(slice(readBytes(board.device(0)), 0, first.size()), first);
    EXPECT_EQ(slice(readBytes(board.device(1)), 0, second.size()), second);
    // Had the copy been written through the planted link, this text would have been replaced by
    // image bytes.
    EXPECT_EQ(readText(board.work("victim")), "keep");
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(tmp))
        left.push_back(entry.path().filename());
    // The planted link must survive as well: cleanup removes what the run created and nothing else
    // in the directory.
    EXPECT_EQ(left, std::vector<std::string>{"img.bin"});

    // A run that fails on the copies' checksum removes them too.
    result = board.run({"-c", "-t", tmp, board.work("a/img.bin"), "0", "1"});
    // The checksum 1 does not match the image, so the run ends early. The one entry counted next
    // is again the planted link.
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp),
                            std::filesystem::directory_iterator()),
              1);
}

// A stop signal during a run with -t ends it through the exit path, which removes the copies.
TEST(FlashmendTest, StopSignalStillRemovesTemporaryCopies) {
    SimBoard board;
    board.addDevice(Geometry{.name = "\"Bstrm-U-Boot\""});
    board.addDevice(Geometry{});
    std::string tmp = board.work("tmp");
    std::filesystem::create_directories(tmp);
    writeBytes(board.work("u-boot.sb"), patternBytes(3000, 14));
    writeBytes(board.work("data.bin"), patternBytes(3000, 15));
    // The sleep holds flashmend inside the tool call long enough for the signal to arrive while
    // the copies still exist.
    board.setToolSleep("kobs-ng", "1");

    pid_t pid = board.start({"-t", tmp, board.work("u-boot.sb"), "0", board.work("data.bin"), "1"});
    ASSERT_GT(pid, 0);
    // The recorded call shows that the run has reached the tool. A signal sent right after the
    // start could arrive before there was anything to clean up.
    wait_until([&] { return !board.toolCalls("kobs-ng").empty(); }, std::chrono::seconds(10));
    kill(pid, SIGTERM);
    RunResult result = board.finish(pid);
    // Status 1 means flashmend handled the signal and exited by itself. Death by the default
    // action of SIGTERM would have skipped the cleanup.
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("Stopped by signal 15"), std::string::npos) << result.err;
    EXPECT_TRUE(std::filesystem::is_empty(tmp));
}

// A -c checksum is what the flash must hold: the CRC of the flash after writing is compared with
// it, and one of the file while it is written.
TEST(FlashmendTest, GivenChecksumIsCheckedAgainstFlash) {
    SimBoard board;
    board.addDevice(Geometry{});
    Bytes image = patternBytes(9000, 7);
    writeBytes(board.work("data.bin"), image);
    char crc[16];
    // Eight digits with leading zeros, since the same text is searched for in the output behind
    // "0x". A CRC of 0xab becomes "000000ab".
    std::snprintf(crc, sizeof crc, "%08x", fileCrc(image));
    RunResult result = board.run({"-c", board.work("data.bin"), "0", crc});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find("CRC32:     complete"), std::string::npos);
    EXPECT_NE(result.out.find(std::string("CRC32:     0x") + crc), std::string::npos);
    EXPECT_EQ(slice(readBytes(board.device(0)), 0, image.size()), image);
}

// A bit the flash does not take is found by the CRC of what the flash holds.
TEST(FlashmendTest, GivenChecksumCatchesWhatTheFlashDidNotTake) {
    SimBoard board;
    board.addDevice(Geometry{.extra = "stuck 0x100\n"});
    Bytes image = patternBytes(9000, 13);
    // The stuck bit reads back as 0, so the image must have a 1 there. With a 0 the flash would
    // match the file and the run would succeed.
    image[0x100] |= 0x01;
    writeBytes(board.work("data.bin"), image);
    char crc[16];
    std::snprintf(crc, sizeof crc, "%08x", fileCrc(image));
    // There is no -v here, so the error has to come from the checksum comparison and not from a
    // byte-by-byte verify.
    RunResult result = board.run({"-c", board.work("data.bin"), "0", crc});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find(std::string("Expected 0x") + crc), std::string::npos) << result.err;
}

// One state of the system around partition 0. flags names empty files under /sim that make
// simulated calls fail, and calls is the complete log of mount calls expected, in order.
struct MountCase {
    const char* name;
    const char* mounts;
    const char* cmdline;
    std::vector<std::string> flags;
    int status;
    const char* calls;
};

void PrintTo(const MountCase& c, std::ostream* out) {
    *out << c.name;
}

class FlashmendMountTest : public ::testing::TestWithParam<MountCase> {};

TEST_P(FlashmendMountTest, HandlesWhatUsesThePartition) {
    const MountCase& c = GetParam();
    SimBoard board;
    board.addDevice(Geometry{});
    writeText(board.root() + "/proc/mounts", c.mounts);
    writeText(board.root() + "/proc/cmdline", c.cmdline);
    for (const std::string& flag : c.flags)
        writeText(board.root() + "/sim/" + flag, "");
    writeBytes(board.work("data.bin"), patternBytes(3000, 8));
    RunResult result = board.run({board.work("data.bin"), "0"});
    EXPECT_EQ(result.status, c.status) << result.err;
    // Compared as a whole, so an extra call fails the case just as a missing one does. In
    // Unmounted this proves that the file system on mtdblock1 is left alone.
    EXPECT_EQ(board.mountCalls(), c.calls);
}

// In /proc/mounts a blank is written as the octal escape \040, which must be decoded before the
// umount call. /dev/root does not name a partition; it is tied to mtdblock0 through root= on the
// kernel command line. A root file system is remounted without an umount attempt, and if that
// fails as busy the run ends with status 1, whereas a busy data mount that can be remounted does
// not stop it.
INSTANTIATE_TEST_SUITE_P(
    Cases, FlashmendMountTest,
    ::testing::Values(
        MountCase{"Unmounted",
                  "/dev/mtdblock1 /a jffs2 rw 0 0\n/dev/mtdblock0 /mnt/data jffs2 rw 0 0\n",
                  "root=/dev/mtdblock1",
                  {},
                  0,
                  "umount /mnt/data\n"},
        MountCase{"EscapedMountPoint",
                  "/dev/mtdblock0 /mnt/my\\040data jffs2 rw 0 0\n",
                  "root=/dev/mtdblock1",
                  {},
                  0,
                  "umount /mnt/my data\n"},
        MountCase{"RemountedWhenBusy",
                  "/dev/mtdblock0 /mnt/data jffs2 rw 0 0\n",
                  "root=/dev/mtdblock1",
                  {"umount-fails"},
                  0,
                  "umount /mnt/data\nremount /dev/mtdblock0 /mnt/data\n"},
        MountCase{"RootRemountedReadOnly",
                  "/dev/root / jffs2 rw 0 0\n",
                  "console=ttyS0 root=/dev/mtdblock0 rootfstype=jffs2",
                  {},
                  0,
                  "remount /dev/root /\n"},
        MountCase{"RootInUse",
                  "/dev/root / jffs2 rw 0 0\n",
                  "root=/dev/mtdblock0",
                  {"remount-busy"},
                  1,
                  "remount /dev/root /\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FlashmendTest, UbiImageGoesToUbiformatWithoutErase) {
    SimBoard board;
    board.addDevice(Geometry{});
    // The simulated ubiformat leaves the flash as it is, so a change after the run could come only
    // from an erase or write by flashmend itself.
    Bytes flashBefore = readBytes(board.device(0));
    writeBytes(board.work("rootfs.ubi"), patternBytes(4000, 9));

    RunResult result = board.run({board.work("rootfs.ubi"), "0"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(board.toolCalls("ubiformat"),
              board.device(0) + " -f " + board.work("rootfs.ubi") + " -y -q \n");
    EXPECT_EQ(readBytes(board.device(0)), flashBefore);
    // What the tool prints on success is kept out of flashmend's own output.
    EXPECT_EQ(result.out.find("stand-in output"), std::string::npos);

    // The tool's status 3 becomes flashmend's status 1, and of its two lines of error output the
    // first is shown as the reason.
    board.setToolOutcome("ubiformat", 3, "bad image\nsecond line\n");
    result = board.run({board.work("rootfs.ubi"), "0"});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.out.find("Flashing:  FAILED! (bad image)\n"), std::string::npos);

    // A tool that floods its error output without a line end is read to its end, and only the
    // start of it is shown.
    board.setToolOutcome("ubiformat", 1, std::string(4 << 20, 'x'));
    result = board.run({board.work("rootfs.ubi"), "0"});
    EXPECT_EQ(result.status, 1);
    // The tool wrote 4 MiB, far more than a pipe holds by default, so it could not finish unless
    // its output was drained. The closing bracket right after 1024 characters pins the cut.
    EXPECT_NE(result.out.find("FAILED! (" + std::string(1024, 'x') + ")\n"), std::string::npos);
}

TEST(FlashmendTest, BootstreamGoesToKobsNgAndTheKeyIsNotShown) {
    SimBoard board;
    board.addDevice(Geometry{.name = "\"Bstrm-U-Boot\""});
    writeBytes(board.work("u-boot.sb"), patternBytes(4000, 10));
    const std::string key = "00112233445566778899aabbccddeeff";

    RunResult result = board.run({"-v", "-k", key, "-l", "9", board.work("u-boot.sb"), "0"});
    ASSERT_EQ(result.status, 0) << result.err;
    // The key must reach the tool directly behind -k, without a blank. Together with the search
    // below, this shows that it is passed on but not printed.
    EXPECT_EQ(board.toolCalls("kobs-ng"), "init -w -c -k" + key +
                                              " --chip_0_device_path=" + board.device(0) + " " +
                                              board.work("u-boot.sb") + " \n");
    EXPECT_EQ((result.out + result.err).find(key), std::string::npos);

    // The tool fails without any error text, so the expected message has no reason in brackets
    // after it.
    board.setToolOutcome("kobs-ng", 1, "");
    result = board.run({board.work("u-boot.sb"), "0"});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.out.find("Flashing:  FAILED!"), std::string::npos);
}

// Write failures: without -b the first ends the run; with -b a passing retry goes on, and a unit
// that never reads back right gets its block marked bad in the driver.
TEST(FlashmendTest, WriteFailuresRetryAndMarkBadBlocks) {
    SimBoard board;
    Geometry transient;
    // 0x4800 is the second page of block 1: 0x4000 + 0x800. The run without -b stops at this
    // failure, and the later run with -b meets it again and passes on the retry, so the test
    // relies on the failure recurring in each run.
    transient.extra = "fail write 0x4800 1\n";
    board.addDevice(transient);
    Geometry stuck;
    stuck.extra = "stuck 0x4801\n";
    board.addDevice(stuck);
    Bytes image = patternBytes(30000, 11);
    // As with every stuck bit, the image must want a 1 at this place. Offset 0x4801 is 18433, well
    // inside the 30000 bytes, so the page is sure to be written.
    image[0x4801] |= 0x01;
    writeBytes(board.work("data.bin"), image);

    RunResult result = board.run({board.work("data.bin"), "0"});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find(board.device(0)), std::string::npos) << result.err;

    result = board.run({"-b", "-v", board.work("data.bin"), "0"});
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("Retrying failed write 0."), std::string::npos);

    result = board.run({"-b", board.work("data.bin"), "1"});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.out.find("CRC mismatch"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("Marking as bad block."), std::string::npos);
    // 16384 is the start of the block that contains 0x4801. The entry is looked for in the
    // device's own geometry file because the mark has to reach the driver, not just the messages.
    EXPECT_NE(readText(board.device(1) + ".geometry").find("bad 16384"), std::string::npos);
}

TEST(FlashmendTest, ChecksumOnlyPrintsFileCrcs) {
    SimBoard board;
    // No device is added, as -C needs just the file. At 70000 bytes the file exceeds 64 KiB, so a
    // reader with a buffer of that size or less has to carry the CRC from one piece to the next.
    Bytes image = patternBytes(70000, 12);
    writeBytes(board.work("uImage-x"), image);
    char expected[32];
    std::snprintf(expected, sizeof expected, ": 0x%08x\n", fileCrc(image));
    RunResult result = board.run({"-C", board.work("uImage-x")});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find(expected), std::string::npos) << result.out;

    // With -C there is no partition argument, so the "0" after the file is taken as the expected
    // checksum and not as partition 0.
    result = board.run({"-C", "-c", board.work("uImage-x"), "0"});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("CRC32 mismatch"), std::string::npos);
}

TEST(FlashmendTest, CommandLine) {
    SimBoard board;
    board.addDevice(Geometry{});
    // An empty command line sends the complaint to standard error and the usage text to standard
    // output.
    RunResult result = board.run({});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("\n*** Wrong # arguments ***\n"), std::string::npos);
    EXPECT_NE(result.out.find("    <file [part] [checksum]>      : file to flash"),
              std::string::npos);

    // The version line is matched with its build time, so the tool must print a constant there; a
    // value from the compiler's clock would fail.
    result = board.run({"--version"});
    EXPECT_EQ(result.status, 0);
    EXPECT_NE(result.out.find(" Version: 1.25, compiled on Jun  7 2012,15:43:25\n"),
              std::string::npos);

    // The file was never created: -h answers with the help text and status 0 before the other
    // arguments matter.
    result = board.run({"-h", board.work("x"), "0"});
    EXPECT_EQ(result.status, 0);
    EXPECT_NE(result.out.find("Flash Update Tool"), std::string::npos);

    writeBytes(board.work("data.bin"), Bytes(100, 1));
    // A partition that is not a number, one that does not exist on a board with just device 0, and
    // a negative one.
    for (const char* part : {"x", "5", "-1"}) {
        result = board.run({board.work("data.bin"), part});
        EXPECT_EQ(result.status, 1) << part;
    }
    // A second file follows the first pair without a partition of its own, so the argument list
    // ends in the middle of a pair.
    result = board.run({board.work("data.bin"), "0", board.work("data.bin")});
    EXPECT_NE(result.err.find("Require filename and partition"), std::string::npos);
}

}  // namespace
