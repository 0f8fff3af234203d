// flashmend: writes image files into the board's MTD flash partitions.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "log.h"
#include "mtdpart.h"
#include "mtdverify.h"
#include "options.h"
#include "platform.h"
#include "tempcopies.h"
#include "update.h"

namespace {

constexpr pid_t kInitProcess = 1;

bool exists(const std::string& path) {
    struct stat status;
    return stat(path.c_str(), &status) == 0;
}

// Runs on exit(), which includes the exits inside error() and systemError(). It calls mtd::close
// directly because MtdPartClose ends the process on failure, and exit must not be called again
// from an exit handler.
void OnExit() {
    for (size_t i = 0; i < mtdPartCount; ++i) {
        if (axMtdParts[i].fd >= 0)
            mtd::close(axMtdParts[i].fd);
        axMtdParts[i].fd = -1;
    }
    tempCopies.removeAll(false);
}

// Picks the device naming, then counts numbered devices from 0 up to the first gap, at most
// kMaxMtdParts. MtdPartOpen builds device names from the prefixes set here, so this must run
// before a partition is opened.
uint32_t countPartitions() {
    std::string root = mtd::root();
    if (exists(root + "/dev/mtd/")) {
        szMtdPrefix = "/dev/mtd/";
        szMtdBlockPrefix = "/dev/mtdblock/";
    } else if (exists(root + "/dev/mtd0")) {
        szMtdPrefix = "/dev/mtd";
        szMtdBlockPrefix = "/dev/mtdblock";
    } else {
        error("No MTD devices available");
    }
    uint32_t count = 0;
    while (count < kMaxMtdParts && exists(root + szMtdPrefix + std::to_string(count)))
        ++count;
    if (count == 0)
        error("No MTD partitions found");
    return count;
}

bool parseUnsigned(const char* text, int base, uint32_t& value) {
    // strtoull would also take leading blanks and a sign, turning "-1" into a huge value, so the
    // first character must be a digit.
    if (!std::isxdigit(static_cast<unsigned char>(text[0])))
        return false;
    char* end = nullptr;
    errno = 0;
    unsigned long long parsed = std::strtoull(text, &end, base);
    if (errno == ERANGE || parsed > UINT32_MAX)
        return false;
    value = static_cast<uint32_t>(parsed);
    // A partition number may be followed by other text ("4:"); a checksum is hex digits only.
    return base == 10 || *end == '\0';
}

void printJffs2Erase(const MtdPart& part) {
    if (!cSilent)
        std::printf("--- JFFS2 partition %u will be fully erased%s", part.number,
                    part.writeCleanMarkers ? " and clean markers written\n" : "\n");
}

void setUpPartition(MtdPart& part, const char* file, const char* number, uint32_t partitions) {
    uint32_t value = 0;
    // parseUnsigned accepts a leading hex letter in either base and would read "a" as 0 here, so a
    // decimal digit is required first.
    if (!std::isdigit(static_cast<unsigned char>(number[0])) || !parseUnsigned(number, 10, value))
        error("Wrong partition number\n");
    if (value >= partitions)
        error("Have only %u mtd partitions", partitions);
    part = MtdPart{};
    part.number = value;
    // The partition must be open and set up before MtdPartUseFile, which compares the file with
    // the usable size and the expected type. It is closed again until the real work starts.
    MtdPartOpen(part, false);
    MtdPartSetUp(part);
    MtdPartUseFile(part, file);
    MtdPartClose(part);
    // A JFFS2 image overrides the command line: its partition is erased whole and gets clean
    // markers unless is_nand_oob_atomic() holds.
    if (!cVerifyOnly && part.isJffs2) {
        part.eraseAll = true;
        part.writeCleanMarkers = part.writeCleanMarkers || !is_nand_oob_atomic();
        printJffs2Erase(part);
    }
}

void readGroups(int argc, char** argv, int first, uint32_t partitions) {
    // A group is the file, then the partition, then the checksum, as far as the options ask for
    // them: 3 arguments with both, 1 with cChecksumOnly alone.
    int groupSize = 1 + (cChecksumOnly ? 0 : 1) + (cHasChecksum ? 1 : 0);
    for (int index = first; index < argc; index += groupSize) {
        if (mtdPartCount == kMaxMtdParts)
            error("Too many partitions to update on command line");
        if (argc - index < groupSize)
            error("Require filename%s%s", cChecksumOnly ? "" : " and partition",
                  cHasChecksum ? " and checksum" : "");
        // The entry is counted before it is set up, so that OnExit closes its descriptor if an
        // error ends the process midway.
        MtdPart& part = axMtdParts[mtdPartCount++];
        if (cChecksumOnly) {
            part = MtdPart{};
            MtdPartUseFile(part, argv[index]);
        } else {
            setUpPartition(part, argv[index], argv[index + 1], partitions);
        }
        if (cHasChecksum) {
            const char* text = argv[index + groupSize - 1];
            if (!parseUnsigned(text, 16, part.checksum))
                error("Invalid Checksum: %s", text);
            part.hasChecksum = true;
        }
    }
}

void printEnabledOptions() {
    if (cSilent || !(cNoImageTypeCheck || cDryRun || cWriteCleanMarker || cEraseAll))
        return;
    std::printf("\nEnabled command line options:\n");
    if (cNoImageTypeCheck)
        std::printf("--- do not check image type\n");
    if (cDryRun)
        std::printf("--- dry-run: flash content is not changed\n");
    if (cWriteCleanMarker)
        std::printf("--- write JFFS2 clean markers\n");
    if (cEraseAll)
        std::printf("--- erase complete partition\n");
    std::printf("\n");
}

void checksumOnly() {
    if (!cSilent)
        std::printf("CRC32 Results:\n");
    for (size_t i = 0; i < mtdPartCount; ++i) {
        MtdPart& part = axMtdParts[i];
        uint32_t crc = CalcCRC32OfFile(part.file);
        if (!cSilent)
            std::printf("  %-20s : 0x%08x\n", part.file.c_str(), crc);
        if (part.hasChecksum && crc != part.checksum)
            error("CRC32 mismatch on %s.\n    Expected 0x%08x, have 0x%08x\n", part.file.c_str(),
                  part.checksum, crc);
    }
}

void verifyOnly() {
    if (!cSilent)
        std::printf("Verifying Images:\n");
    for (size_t i = 0; i < mtdPartCount; ++i) {
        MtdPart& part = axMtdParts[i];
        MtdPartOpen(part, true);
        bool same = MtdPartVerify(part);
        MtdPartClose(part);
        // The first partition that differs ends the program with status 1, and later ones are not
        // compared.
        if (!same)
            std::exit(1);
    }
}

void reboot() {
    // File data and the program's own output are flushed first, since the system may go down
    // before this process exits normally.
    sync();
    if (!cSilent)
        std::printf("Rebooting System\n");
    std::fflush(stdout);
    // The init process reboots the board on SIGTERM.
    if (kill(kInitProcess, SIGTERM) < 0)
        systemError("kill( 1, SIGTERM )");
}

}  // namespace

int main(int argc, char** argv) {
    int first = cmdOptParse(argc, argv, kWriterOptions, kWriterUsage);
    std::atexit(OnExit);
    // This must come before cEraseAll is derived and before readGroups. Otherwise a disabled
    // marker option would still cause a full erase, and MtdPartSetUp would copy the old values
    // into each partition.
    if (cWriteCleanMarker && is_nand_oob_atomic()) {
        if (!cSilent)
            std::printf("!!! JFFS2 clean markers disabled for this platform\n");
        cWriteCleanMarker = false;
    }
    cEraseAll = cEraseAll || cWriteCleanMarker;
    uint32_t partitions = cChecksumOnly ? 0 : countPartitions();
    // All groups are read and checked before the first image is handled, so a wrong argument in a
    // later group stops the run before any flash is updated.
    readGroups(argc, argv, first, partitions);
    printEnabledOptions();
    if (cChecksumOnly)
        checksumOnly();
    else if (cVerifyOnly)
        verifyOnly();
    else
        DoMtdUpdate();
    if (!cSilent)
        std::printf("Done\n");
    // A dry run changes nothing, the running system included.
    if (cDoReboot && !cDryRun)
        reboot();
    return 0;
}
