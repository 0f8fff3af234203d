/*
 * Reads flash back through the MTD backend and checks it against the file it came from, or against
 * a known CRC-32. Both partition checks first reopen the device read-only and then walk it from
 * offset 0. skipBadBlock steps over bad blocks, so the position in the file and the offset in
 * flash drift apart by the skipped blocks. MtdPartVerify compares bytes and returns false on a
 * difference, while MtdPartCheckCRC32 reports a mismatch through error(). CalcCRC32OfFile reads a
 * plain file and touches no flash.
 */
#include "mtdverify.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "crc32.h"
#include "fileio.h"
#include "log.h"
#include "options.h"
#include "stopsignal.h"

namespace {

constexpr size_t kFileCrcPieceBytes = 65536;
constexpr int kReadAttempts = 3;
constexpr size_t kDumpBytes = 32;
// Must stay a power of two, because dumpDifference uses it as a mask to find the start of a line.
constexpr size_t kDumpLineBytes = 16;
constexpr const char* kVerifySpacing = "           ";

// Owns a descriptor, so that the early returns of MtdPartVerify close the input too. Copying is
// deleted because a second destructor would close the same number again, which might by then
// belong to another file.
class FileCloser {
  public:
    explicit FileCloser(int fd) : fd_(fd) {}
    ~FileCloser() { ::close(fd_); }
    FileCloser(const FileCloser&) = delete;
    FileCloser& operator=(const FileCloser&) = delete;

  private:
    int fd_;
};

void reopenReadOnly(MtdPart& part) {
    if (part.fd >= 0)
        MtdPartClose(part);
    MtdPartOpen(part, true);
}

// Ends the run even when marking succeeds, so no caller goes on working in a block it has just
// given up. The offset has to be the start of an erase block, and the handle must be open for
// writing.
[[noreturn]] void markBadAndEnd(MtdPart& part, uint64_t offset) {
    if (!cSilent) {
        std::printf("[%s:%d] %s: Marking as bad block.\n", "MtdPartVerify", 1093,
                    part.deviceName.c_str());
        std::printf("Marking offset %" PRIu64 " as bad\n", offset);
    }
    int result = mtd::markBadBlock(part.fd, offset);
    // The failure text is taken here, before errno is cleared for the closing message.
    const char* outcome = result < 0 ? std::strerror(errno) : "succeeded";
    errno = 0;
    systemError("%s: Bad block marking %s.", part.deviceName.c_str(), outcome);
}

// Returns the byte count of the first read that succeeds, which may be less than the buffer holds;
// comparePiece deals with that. Three attempts are made only when bad blocks may be marked. After
// the third failure the block is marked and the run ends.
ssize_t readFlash(MtdPart& part, uint64_t offset, std::vector<uint8_t>& buffer) {
    // A dry run must leave the flash untouched, so it does not mark either, and its first failed
    // read goes straight to systemError.
    bool marking = cMarkBadBlocks && !cDryRun;
    for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
        ssize_t got = mtd::read(part.fd, offset, buffer.data(), buffer.size());
        if (got >= 0)
            return got;
        if (!marking)
            systemError("%s", part.deviceName.c_str());
        if (!cSilent)
            std::printf("[%s:%d] %s: Retrying failed read %d, %s.\n", "MtdPartVerify", 1082,
                        part.deviceName.c_str(), attempt, std::strerror(errno));
    }
    // A read-only handle cannot mark; the device is opened for writing to do it.
    MtdPartClose(part);
    MtdPartOpen(part, false);
    // Marking works on whole erase blocks, so the offset is rounded down: with blocks of 0x20000
    // bytes, 0x25800 becomes 0x20000.
    markBadAndEnd(part, offset - offset % part.info.eraseSize);
}

void dumpDifference(const uint8_t* source, const uint8_t* flash, size_t count, int64_t at,
                    uint64_t pieceStart) {
    // Starts the dump on a 16-byte line. A difference at index 37 of a 2048-byte piece shows bytes
    // 32 to 63; in a piece of 40 bytes only 32 to 39 are shown, so the dump stays inside the
    // compared data.
    size_t from = static_cast<size_t>(at) & ~(kDumpLineBytes - 1);
    size_t shown = std::min(kDumpBytes, count - from);
    // pieceStart counts bytes of the file, so this address differs from the flash offset once a
    // bad block has been skipped.
    logMsg(0, "\nData mismatch @ 0x%08" PRIx64 "\n", pieceStart + static_cast<uint64_t>(at));
    logMsg(0, "Source is");
    MemDump(source, from, shown, pieceStart + from);
    logMsg(0, "Flash is");
    MemDump(flash, from, shown, pieceStart + from);
}

// Compares one piece; the rest of a short piece must still be erased unless JFFS2 padded it.
bool comparePiece(const MtdPart& part, const std::vector<uint8_t>& source, size_t sourceBytes,
                  const std::vector<uint8_t>& flash, size_t flashBytes, uint64_t offset,
                  uint64_t compared) {
    if (flashBytes < sourceBytes) {
        logMsg(0, "\nSize mismatch. Source has %zu Bytes but flash only %zu bytes", sourceBytes,
               flashBytes);
        return false;
    }
    int64_t at = MemCmp(source.data(), flash.data(), sourceBytes);
    if (at >= 0) {
        dumpDifference(source.data(), flash.data(), sourceBytes, at, compared);
        return false;
    }
    if (part.isJffs2)
        return true;
    // If the file ends after 1500 bytes of a 2048-byte unit, bytes 1500 to 2047 must read 0xFF,
    // which is what padUnit writes there for images other than JFFS2. The address logged here is a
    // flash offset.
    for (size_t i = sourceBytes; i < flashBytes; ++i) {
        if (flash[i] != 0xFF) {
            logMsg(0, "Mtd is not empty @ 0x%" PRIx64 "\n", offset + i);
            return false;
        }
    }
    return true;
}

}  // namespace

// The CRC is carried from piece to piece, so the result does not depend on the piece size. An
// empty file gives 0.
uint32_t CalcCRC32OfFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        systemError("%s", path.c_str());
    std::vector<uint8_t> piece(kFileCrcPieceBytes);
    uint32_t crc = 0;
    ssize_t got;
    while ((got = readFull(fd, piece.data(), piece.size())) > 0)
        crc = crc32(crc, piece.data(), static_cast<size_t>(got));
    if (got < 0)
        systemError("%s", path.c_str());
    if (::close(fd) < 0)
        systemError("close");
    return crc;
}

// Needs writeUnit, info and fileSize filled in beforehand, and leaves the device open read-only.
// False stands for a difference as well as for a total that does not match fileSize.
bool MtdPartVerify(MtdPart& part) {
    std::vector<uint8_t> source(part.writeUnit);
    std::vector<uint8_t> flash(part.writeUnit);
    reopenReadOnly(part);
    int in = ::open(part.fileName.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        systemError("%s", part.fileName.c_str());
    FileCloser closer(in);
    uint64_t compared = 0;
    bool inRun = false;
    // The loop has no step of its own: either skipBadBlock moves the offset, without consuming
    // file data, or the end of the body does.
    for (uint64_t offset = 0; offset < part.info.size;) {
        stopIfSignalled();
        if (skipBadBlock(part, offset, inRun, kVerifySpacing))
            continue;
        PrintProgress(percentOf(compared, part.fileSize), 1, "    Verifying:");
        ssize_t got = readFull(in, source.data(), source.size());
        if (got < 0)
            systemError("%s", part.fileName.c_str());
        // The normal end for a file smaller than the partition: 5000 bytes in units of 2048 arrive
        // as 2048, 2048 and 904, then 0.
        if (got == 0)
            break;
        ssize_t flashBytes = readFlash(part, offset, flash);
        if (!comparePiece(part, source, static_cast<size_t>(got), flash,
                          static_cast<size_t>(flashBytes), offset, compared))
            return false;
        compared += static_cast<uint64_t>(got);
        offset += part.writeUnit;
    }
    // A different total means that the file changed its length or that the partition ended before
    // the file did.
    if (compared == part.fileSize) {
        if (!cSilent)
            std::printf("\r    Verifying: complete                   \n");
        return true;
    }
    logMsg(0, "Filesize changed while updating: %s", part.file.c_str());
    return false;
}

// Reads whole erase blocks but feeds only the first fileSize bytes to the CRC, which keeps padding
// out of it. part.checksum must already hold the expected value.
void MtdPartCheckCRC32(MtdPart& part) {
    std::vector<uint8_t> block(part.info.eraseSize);
    reopenReadOnly(part);
    uint64_t read = 0;
    uint32_t crc = 0;
    bool inRun = false;
    for (uint64_t offset = 0; read < part.fileSize && offset < part.info.size;) {
        stopIfSignalled();
        if (skipBadBlock(part, offset, inRun, kVerifySpacing))
            continue;
        PrintProgress(percentOf(read, part.fileSize), 1, "    CRC32:   ");
        if (mtd::read(part.fd, offset, block.data(), block.size()) !=
            static_cast<ssize_t>(block.size()))
            systemError("%s", part.deviceName.c_str());
        // For a 300000-byte file and blocks of 131072 bytes this takes 131072, 131072 and finally
        // 37856 bytes.
        size_t take = static_cast<size_t>(std::min<uint64_t>(block.size(), part.fileSize - read));
        crc = crc32(crc, block.data(), take);
        read += take;
        offset += block.size();
    }
    if (!cSilent)
        std::printf("\r    CRC32:     complete                   \n");
    if (crc != part.checksum)
        error("CRC32 mismatch on %s.\n    Expected 0x%08x, have 0x%08x\n", part.file.c_str(),
              part.checksum, crc);
}

int64_t MemCmp(const uint8_t* a, const uint8_t* b, size_t count) {
    for (size_t i = 0; i < count; ++i)
        if (a[i] != b[i])
            return static_cast<int64_t>(i);
    return -1;
}

void MemDump(const uint8_t* bytes, uint64_t offset, size_t count, uint64_t shownOffset) {
    const uint8_t* line = bytes + offset;
    for (size_t start = 0; start < count; start += kDumpLineBytes) {
        size_t length = std::min(kDumpLineBytes, count - start);
        std::string text;
        char cell[16];
        std::snprintf(cell, sizeof cell, "%08" PRIx64 "  ", shownOffset + start);
        text += cell;
        for (size_t i = 0; i < length; ++i) {
            std::snprintf(cell, sizeof cell, "%02x ", line[start + i]);
            text += cell;
            // Widens the gap after the eighth byte, so a full line reads as two groups of eight.
            if (i == 7)
                text += "   ";
        }
        text += "  ";
        for (size_t i = 0; i < length; ++i) {
            uint8_t c = line[start + i];
            if (i == 7)
                text += ' ';
            text += (c < 0x20 || c > 0x7F) ? '.' : static_cast<char>(c);
        }
        std::fprintf(stderr, "%s\r\n", text.c_str());
    }
}
