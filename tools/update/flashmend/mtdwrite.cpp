// Erasing a partition and writing a file into it.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

#include "crc32.h"
#include "fileio.h"
#include "log.h"
#include "mtdpart.h"
#include "options.h"
#include "stopsignal.h"

namespace {

constexpr int kWriteAttempts = 3;
constexpr const char* kEraseSpacing = "           ";
constexpr const char* kWriteSpacing = "        ";

// Rounds up, so a partly used block counts as used: 300000 bytes in blocks of 131072 need 3
// blocks, and 0 bytes need none.
uint64_t blocksHolding(uint64_t bytes, uint32_t blockSize) {
    return (bytes + blockSize - 1) / blockSize;
}

// goodBlock counts the good blocks before this one, not physical blocks. The file data skips bad
// blocks in the same way, so the count tells whether data will land here. The block must have been
// erased just before.
void writeCleanMarker(MtdPart& part, uint64_t offset, uint64_t goodBlock) {
    // On NAND the marker goes into the spare area beside the data, so blocks that will hold file
    // data get one as well.
    if (part.isNand) {
        if (mtd::writeOob(part.fd, offset + part.cleanMarkerOffset, part.cleanMarker,
                          part.cleanMarkerLength) < 0)
            systemError("ioctl( MEMWRITEOOB )");
        return;
    }
    // On NOR the marker shares the flash with the data: only blocks the file leaves empty
    // get one, else both would be ANDed together.
    if (goodBlock < blocksHolding(part.fileSize, part.info.eraseSize))
        return;
    // Reached on NOR only. With a file that fills 3 blocks, good blocks 0 to 2 are left alone and
    // block 3 is the first to get a marker.
    if (mtd::write(part.fd, offset, part.cleanMarker, kJffs2NodeHeaderBytes) !=
        static_cast<ssize_t>(kJffs2NodeHeaderBytes))
        systemError("pwrite");
}

// Does not return, whether or not marking works. The function name and line are only printed in
// the log, and the offset must be the start of an erase block.
[[noreturn]] void markBadAndEnd(MtdPart& part, uint64_t offset, const char* function, int line) {
    if (!cSilent) {
        std::printf("[%s:%d] %s: Marking as bad block.\n", function, line, part.deviceName.c_str());
        std::printf("Marking offset %" PRIu64 " as bad\n", offset);
    }
    int result = mtd::markBadBlock(part.fd, offset);
    const char* outcome = result < 0 ? std::strerror(errno) : "succeeded";
    errno = 0;
    systemError("%s: Bad block marking %s.", part.deviceName.c_str(), outcome);
}

// Writes one unit; with bad-block marking it reads each attempt back and compares CRCs.
void writeUnitAt(MtdPart& part, uint64_t offset, const std::vector<uint8_t>& unit) {
    // The caller has already read the unit and added it to its CRC, so a dry run still notices a
    // file that changed.
    if (cDryRun)
        return;
    uint32_t expected = cMarkBadBlocks ? crc32(0, unit.data(), unit.size()) : 0;
    std::vector<uint8_t> readBack(cMarkBadBlocks ? unit.size() : 0);
    const char* device = part.deviceName.c_str();
    for (int attempt = 0; attempt < kWriteAttempts; ++attempt) {
        // A failed or short write, a failed read-back and a CRC mismatch each use up one of the
        // three attempts. Without bad-block marking there is no second attempt: a failure ends the
        // run and a success is accepted without reading back.
        if (mtd::write(part.fd, offset, unit.data(), unit.size()) !=
            static_cast<ssize_t>(unit.size())) {
            if (!cMarkBadBlocks)
                systemError("%s", device);
            if (!cSilent)
                std::printf("[%s:%d] %s: Retrying failed write %d.\n", "MtdPartWrite", 959, device,
                            attempt);
            continue;
        }
        if (!cMarkBadBlocks)
            return;
        if (mtd::read(part.fd, offset, readBack.data(), readBack.size()) !=
            static_cast<ssize_t>(readBack.size())) {
            if (!cSilent)
                std::printf("[%s:%d] %s: Read error.\n", "MtdPartWrite", 972, device);
            continue;
        }
        uint32_t got = crc32(0, readBack.data(), readBack.size());
        if (got == expected)
            return;
        if (!cSilent)
            std::printf("[%s:%d] %s: CRC mismatch %08x <> %08x.\n", "MtdPartWrite", 980, device,
                        expected, got);
    }
    // The failing unit condemns its whole erase block, including units written there earlier,
    // hence the rounding down to the block start.
    markBadAndEnd(part, offset - offset % part.info.eraseSize, "MtdPartWrite", 990);
}

// Fills a short last unit: JFFS2 gets a padding node over zeros so the file system skips it.
void padUnit(const MtdPart& part, std::vector<uint8_t>& unit, size_t used) {
    size_t missing = unit.size() - used;
    // The padding node needs room for its header. With 1500 of 2048 bytes used, the node starts at
    // byte 1500 and is given the length 548; a gap no larger than the header is filled with 0xFF
    // instead.
    if (part.isJffs2 && missing > kJffs2NodeHeaderBytes) {
        std::fill(unit.begin() + used, unit.end(), 0x00);
        MtdPartInitJFFS2Node(unit.data() + used, kJffs2Padding, static_cast<uint32_t>(missing));
        logMsg(2, "\nPadding last sector");
    } else {
        // 0xFF is the erased state of flash, so these bytes leave their cells unprogrammed.
        std::fill(unit.begin() + used, unit.end(), 0xFF);
    }
}

void finishFileCrc(MtdPart& part, uint32_t crc) {
    // A known checksum stays: the file must still match it while being written.
    if (part.hasChecksum && crc != part.checksum)
        error("CRC32 mismatch on %s.\n    Expected 0x%08x, have 0x%08x\n", part.file.c_str(),
              part.checksum, crc);
    // Becomes the reference for a later MtdPartCheckCRC32 when no checksum was known before.
    part.checksum = crc;
    part.hasChecksum = true;
    // Once true it stays true; with the checksum option set, this line does not turn it on.
    part.checksumComputed = part.checksumComputed || !cHasChecksum;
}

}  // namespace

// Erases as many good blocks as the amount needs, or stops at the end of the partition. For 300000
// bytes and blocks of 131072, erased reaches 393216 after three good blocks; a bad one among them
// moves the end one block further.
void MtdPartErase(MtdPart& part) {
    uint64_t amount = part.eraseAll ? part.usableSize : part.fileSize;
    uint32_t eraseSize = part.info.eraseSize;
    uint64_t erased = 0;
    uint64_t goodBlock = 0;
    bool inRun = false;
    for (uint64_t offset = 0; erased < amount && offset < part.info.size;) {
        stopIfSignalled();
        if (skipBadBlock(part, offset, inRun, kEraseSpacing))
            continue;
        PrintProgress(percentOf(erased, amount), 1, "    Erasing%s %i KiB @ 0x%08" PRIx64 ":",
                      part.writeCleanMarkers ? " (CM)" : "",
                      static_cast<int>((eraseSize + 1023) / 1024), offset);
        // A dry run still walks the blocks, skips bad ones and shows progress.
        if (!cDryRun) {
            if (mtd::erase(part.fd, offset, eraseSize) < 0)
                systemError("ioctl(MEMERASE)");
            // The marker has to follow the erase, which would otherwise wipe it.
            if (part.writeCleanMarkers)
                writeCleanMarker(part, offset, goodBlock);
        }
        erased += eraseSize;
        offset += eraseSize;
        goodBlock++;
    }
    if (!cSilent)
        std::printf("\r    Erasing:   complete                                      \n");
}

// Expects the target blocks to be erased already, since programming flash can only turn 1 bits
// into 0. Flash is written in whole units, while written and the CRC count file bytes alone.
void MtdPartWrite(MtdPart& part) {
    std::vector<uint8_t> unit(part.writeUnit);
    int in = ::open(part.fileName.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        systemError("%s", part.fileName.c_str());
    uint64_t written = 0;
    uint32_t crc = 0;
    bool inRun = false;
    for (uint64_t offset = 0; offset < part.info.size && written < part.fileSize;) {
        stopIfSignalled();
        if (skipBadBlock(part, offset, inRun, kWriteSpacing))
            continue;
        PrintProgress(percentOf(written, part.fileSize), 1, "    Flashing:");
        // Stops reading at the size known beforehand, so that bytes added to the file since then
        // are left for the check after the loop.
        size_t wanted =
            static_cast<size_t>(std::min<uint64_t>(unit.size(), part.fileSize - written));
        ssize_t got = readFull(in, unit.data(), wanted);
        if (got < 0)
            systemError("%s", part.fileName.c_str());
        if (got == 0)
            break;
        // Must come before padUnit, which overwrites the tail of a short unit; the CRC then covers
        // the same bytes that MtdPartCheckCRC32 takes from flash.
        crc = crc32(crc, unit.data(), static_cast<size_t>(got));
        if (static_cast<size_t>(got) < unit.size())
            padUnit(part, unit, static_cast<size_t>(got));
        writeUnitAt(part, offset, unit);
        written += static_cast<uint64_t>(got);
        offset += unit.size();
    }
    // Tries to read one byte past the expected end; getting one means that the file has grown.
    uint8_t extra = 0;
    bool grew = readFull(in, &extra, 1) > 0;
    ::close(in);
    if (written != part.fileSize || grew)
        error("Filesize changed while updating: %s", part.file.c_str());
    finishFileCrc(part, crc);
}
