/*
 * Turns a partition number and an image path into an MtdPart that can be written or verified. The
 * order is MtdPartOpen, MtdPartSetUp, MtdPartUseFile, MtdPartClose: setting up reads geometry, bad
 * blocks and the partition's kind through the open device, and the file is then measured against
 * these. The device prefixes are shared state and must be set before the first open. Failures end
 * the process through error or systemError, so callers get no status to check.
 */
#include "mtdpart.h"

#include <fcntl.h>
#include <regex.h>
#include <sys/stat.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <fstream>

#include "log.h"
#include "options.h"
#include "platform.h"

MtdPart axMtdParts[kMaxMtdParts];
size_t mtdPartCount = 0;
std::string szMtdPrefix;
std::string szMtdBlockPrefix;

namespace {

constexpr uint32_t kNandCleanMarkerBytes = 8;
// The spare-area clean marker: a clean-marker node header of length 8, without its CRC.
constexpr uint8_t kNandCleanMarker[kNandCleanMarkerBytes] = {0x85, 0x19, 0x03, 0x20,
                                                             0x08, 0x00, 0x00, 0x00};

struct FileTypeEntry {
    const char* expression;
    const char* name;
};

// The row number is used as the FileType value, so rows must stay in the order of that enum. The
// first match wins, which is why ".*" has to be last. The expressions are not anchored and are
// tried on the whole path, so "/tmp/uImage-3" is a Kernel.
constexpr FileTypeEntry kFileTypes[] = {
    {"u-boot-.*\\.bin", "UBoot"}, {"uImage-.*", "Kernel"},   {".*\\.biu", "FPGA"},
    {"nvram-.*", "NVRAM"},        {".*\\.jffs2", "JFFS2"},   {".*\\.squashfs", "SQUASHFS"},
    {".*\\.ubi", "UBI"},          {".*\\.sb", "Bootstream"}, {".*", "Unknown"},
};

// Indexed by the partition's kind. An entry of kFileUnknown makes MtdPartUseFile accept any image
// type.
constexpr FileType kExpectedFileType[] = {kFileUBoot, kFileKernel,     kFileNvram,
                                          kFileFpga,  kFileBootstream, kFileUnknown};

// Rounds up, so 1025 bytes count as 2 KiB.
uint64_t kibibytes(uint64_t bytes) {
    return (bytes + 1023) / 1024;
}

FileType detectFileType(const std::string& path) {
    for (uint32_t i = 0; i < std::size(kFileTypes); ++i) {
        regex_t expression;
        int result = regcomp(&expression, kFileTypes[i].expression, REG_NOSUB);
        if (result != 0) {
            char text[256];
            regerror(result, &expression, text, sizeof text);
            error("%s", text);
        }
        result = regexec(&expression, path.c_str(), 0, nullptr, 0);
        regfree(&expression);
        if (result == 0)
            return static_cast<FileType>(i);
    }
    return kFileUnknown;
}

void countBadBlocks(MtdPart& part) {
    if (!part.isNand)
        return;
    // The offset is 64 bits wide because the size is a 32-bit value: near 4 GiB a 32-bit offset
    // could wrap to 0 and never reach the end.
    for (uint64_t offset = 0; offset < part.info.size; offset += part.info.eraseSize) {
        if (MtdPartIsBadBlock(part, offset)) {
            logMsg(2, "Bad Block 0x%08" PRIx64 " on partition %u", offset, part.number);
            part.badBlocks++;
        }
    }
}

// Must run before countBadBlocks, where an erase size of 0 would loop forever, and before
// skipBadBlock, which divides by it. For NAND the erase block must hold whole pages, as 131072
// bytes hold 64 pages of 2048.
void checkGeometry(const MtdPart& part) {
    const mtd::Info& info = part.info;
    bool pagesFit = !part.isNand || (info.writeSize != 0 && info.eraseSize % info.writeSize == 0);
    if (info.eraseSize == 0 || !pagesFit)
        error("Partition %u reports erase size %u and write size %u", part.number, info.eraseSize,
              info.writeSize);
}

// Besides printing, this takes the bad blocks off usableSize, even when silent. It must therefore
// run once per setup, after countBadBlocks and before MtdPartUseFile. With 128 KiB blocks, 3 bad
// ones reduce 131072 KiB to 130688 KiB.
void printPartition(MtdPart& part) {
    const char* type = part.info.type == mtd::kTypeNand  ? "NAND"
                       : part.info.type == mtd::kTypeNor ? "NOR"
                                                         : "???";
    const char* kind = part.kind == kKindUnknown ? "" : partKindName(part.kind);
    if (!cSilent) {
        std::printf("Partition %u is %s (%s)\n", part.number, type, kind);
        std::printf("  Full Size: %" PRIu64 " KiB\n", kibibytes(part.usableSize));
    }
    if (part.badBlocks != 0) {
        if (!cSilent)
            std::printf("  %u bad blocks\n", part.badBlocks);
        part.usableSize -= static_cast<uint64_t>(part.badBlocks) * part.info.eraseSize;
    }
    if (!cSilent)
        std::printf("  Good Size: %" PRIu64 " KiB\n", kibibytes(part.usableSize));
}

void placeNandCleanMarker(MtdPart& part) {
    mtd::OobLayout layout;
    if (mtd::getOobLayout(part.fd, layout) < 0)
        systemError("ioctl( MEMGETOOBSEL )");
    if (layout.autoPlacement && layout.firstFreeLength == 0)
        error("Autoplacement selected and no empty space in oob\n");
    // The driver's free region is used if it is longer than the 8-byte marker; otherwise the place
    // follows from the spare-area size below.
    if (layout.autoPlacement && layout.firstFreeLength > kNandCleanMarkerBytes) {
        part.cleanMarkerOffset = layout.firstFreeOffset;
        part.cleanMarkerLength = kNandCleanMarkerBytes;
        return;
    }
    // With 64 spare bytes the marker takes bytes 16 to 23. With 8 there is room for its first 2
    // bytes, at 6 and 7.
    switch (part.info.oobSize) {
        case 8:
            part.cleanMarkerOffset = 6;
            part.cleanMarkerLength = 2;
            break;
        case 16:
            part.cleanMarkerOffset = 8;
            part.cleanMarkerLength = 8;
            break;
        case 64:
            part.cleanMarkerOffset = 16;
            part.cleanMarkerLength = 8;
            break;
        default:
            error("unsupported oobsize %i\n", static_cast<int>(part.info.oobSize));
    }
}

// The marker bytes are set on every platform, since the image checks compare with them.
void setUpCleanMarker(MtdPart& part) {
    // NAND gets the 8 bytes without a CRC, NOR a complete 12-byte node header. The first 4 bytes
    // are the same in both, and those are what checkJffs2Block compares.
    if (part.isNand)
        std::copy(std::begin(kNandCleanMarker), std::end(kNandCleanMarker), part.cleanMarker);
    else
        MtdPartInitJFFS2Node(part.cleanMarker, kJffs2CleanMarker, kJffs2NodeHeaderBytes);
    if (is_nand_oob_atomic())
        return;
    part.cleanMarkerOffset = 0;
    part.cleanMarkerLength = kNandCleanMarkerBytes;
    if (part.isNand)
        placeNandCleanMarker(part);
    logMsg(3, " OOB has %i bytes, CleanMarker is from 0x%02x to 0x%02x",
           static_cast<int>(part.info.oobSize), part.cleanMarkerOffset,
           part.cleanMarkerOffset + part.cleanMarkerLength);
}

}  // namespace

const char* fileTypeName(FileType type) {
    return kFileTypes[type].name;
}

// A descriptor of 0 or more means the partition is open, so each open needs its MtdPartClose
// before the next. In a dry run the device is opened read-only, so the kernel itself would refuse
// a write.
void MtdPartOpen(MtdPart& part, bool readOnly) {
    if (part.fd >= 0)
        error("Partition %u already open", part.number);
    part.deviceName = mtd::root() + szMtdPrefix + std::to_string(part.number);
    int flags = O_CLOEXEC;
    if (readOnly || cVerifyOnly)
        flags |= O_RDONLY;
    else if (cDryRun)
        flags |= O_RDONLY | O_SYNC;
    else
        flags |= O_RDWR | O_SYNC;
    part.fd = mtd::open(part.deviceName, flags);
    if (part.fd < 0)
        systemError(": %s", part.deviceName.c_str());
}

void MtdPartClose(MtdPart& part) {
    int fd = part.fd;
    // fd is cleared before the close is tried. If that fails, systemError exits and OnExit would
    // otherwise close the same descriptor a second time.
    part.fd = -1;
    if (mtd::close(fd) < 0)
        systemError("close");
}

bool MtdPartIsBadBlock(MtdPart& part, uint64_t offset) {
    int result = mtd::isBadBlock(part.fd, offset);
    if (result > 0)
        return true;
    // Flash without bad blocks answers EOPNOTSUPP, which counts as good, so callers need not ask
    // for the flash type first.
    if (result == 0 || errno == EOPNOTSUPP)
        return false;
    systemError("ioctl( MEMGETBADBLOCK )");
}

void MtdPartDeterminePartType(MtdPart& part) {
    std::string path = mtd::root() + "/proc/mtd";
    std::ifstream in(path);
    if (!in)
        systemError("/proc/mtd");
    std::string line;
    // The first line of /proc/mtd is a heading, so partition 2 is found on the fourth line, after
    // i has run from 0 to 3.
    for (uint32_t i = 0; i <= part.number + 1; ++i) {
        if (!std::getline(in, line)) {
            // Reaching the end of the file sets no useful errno, so one is supplied for the text
            // systemError adds.
            errno = EINVAL;
            systemError("/proc/mtd");
        }
    }
    std::optional<ProcMtdEntry> entry = parseProcMtdLine(line);
    if (!entry)
        error("Wrong /proc/mtd line: %s", line.c_str());
    // The line is found by counting, so its own number is compared to catch a gap in the
    // numbering.
    if (entry->number != part.number)
        error("Wrong partition: %s", line.c_str());
    part.kind = partKindOf(entry->name);
    part.expectedFileType = kExpectedFileType[part.kind];
}

// The order matters: the geometry is checked before blocks are counted, and printPartition needs
// both the bad-block count and the kind. The command-line options are copied here, so later
// changes to them do not reach this partition.
void MtdPartSetUp(MtdPart& part) {
    if (mtd::getInfo(part.fd, part.info) < 0)
        systemError("ioctl( MEMGETINFO )");
    part.isNand = part.info.type == mtd::kTypeNand;
    checkGeometry(part);
    part.usableSize = part.info.size;
    part.eraseAll = cEraseAll;
    part.writeCleanMarkers = cWriteCleanMarker;
    countBadBlocks(part);
    // NAND is written by pages, NOR by whole erase blocks.
    part.writeUnit = part.isNand ? part.info.writeSize : part.info.eraseSize;
    MtdPartDeterminePartType(part);
    printPartition(part);
    setUpCleanMarker(part);
}

void MtdPartUseFile(MtdPart& part, const std::string& path) {
    struct stat status;
    if (stat(path.c_str(), &status) < 0)
        systemError("%s", path.c_str());
    part.file = path;
    part.fileName = path;
    part.fileSize = static_cast<uint64_t>(status.st_size);
    part.fileType = kFileUnknown;
    // Without an open device, as when just checksums are wanted, there is no partition to compare
    // the file with.
    if (part.fd < 0)
        return;
    if (part.fileSize > part.usableSize)
        error("File %s is %" PRIu64 " KiB, but partition %u has only %" PRIu64 " KiB good free",
              path.c_str(), kibibytes(part.fileSize), part.number, kibibytes(part.usableSize));
    // Without the type check fileType stays kFileUnknown and isJffs2 is not updated, so the file's
    // name has no effect on erasing.
    if (cNoImageTypeCheck)
        return;
    part.fileType = detectFileType(path);
    logMsg(2, "  Detected Image Type for %s: %s", path.c_str(), fileTypeName(part.fileType));
    if (part.expectedFileType != kFileUnknown && part.fileType != part.expectedFileType)
        error("File %s (Type %s) doesn't match partition type %s", path.c_str(),
              fileTypeName(part.fileType), partKindName(part.kind));
    part.isJffs2 = part.fileType == kFileJffs2;
}

void MtdPartVerifyJFFS2Block(MtdPart& part, const uint8_t* bytes, size_t count) {
    // The first marker found in a NAND image gives one warning and ends the checks for the blocks
    // that follow. For NOR this flag is not set, so each block is checked.
    if (part.cleanMarkersInImage)
        return;
    Jffs2BlockCheck check = checkJffs2Block(part.isNand, part.cleanMarker, bytes, count);
    if (part.isNand && check.cleanMarkerAtStart) {
        logMsg(0, "!!! CleanMarkers present in image for NAND. JFFS2 will complain but function.");
        part.cleanMarkersInImage = true;
    }
    if (!check.error.empty())
        error("%s", check.error.c_str());
}

// Steps over one bad erase block and returns true, so a caller repeats it until it returns false.
// With blocks of 0x20000, a bad one at 0x40000 moves offset to 0x60000. Offsets inside a block are
// not looked up. The partition's end is not tested here, so the caller must keep offset below it.
bool skipBadBlock(MtdPart& part, uint64_t& offset, bool& inRun, const char* spacing) {
    if (offset % part.info.eraseSize != 0 || !MtdPartIsBadBlock(part, offset)) {
        inRun = false;
        return false;
    }
    // The first message of a run begins with a carriage return, to start over the progress line;
    // inRun drops it for the bad blocks that follow directly.
    logMsg(2, "%s!!! Skipping bad sector @ 0x%08" PRIx64 "%s", inRun ? "" : "\r", offset, spacing);
    inRun = true;
    offset += part.info.eraseSize;
    return true;
}
