/*
 * Runs the whole update in phases: image files are checked or copied first, then mounts of the
 * target partitions are released, then each record is flashed, and the temporary copies go last.
 * Nothing is erased until every file has passed its checks. Each record takes one of three routes,
 * two through outside programs and one through the MtdPart functions. Failures end the process on
 * the spot instead of returning, so later steps may rely on earlier ones having succeeded.
 */
#include "update.h"

#include <fcntl.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "crc32.h"
#include "fileio.h"
#include "log.h"
#include "mtdpart.h"
#include "mtdverify.h"
#include "options.h"
#include "platform.h"
#include "runtool.h"
#include "stopsignal.h"
#include "tempcopies.h"

namespace {

constexpr long kNfsMagic = 0x6969;
constexpr long kJffs2Magic = 0x72B6;
constexpr const char* kRootMountDevice = "/dev/root";

void checkTempDirectory(const char* directory) {
    struct statfs status;
    if (statfs(directory, &status) < 0)
        systemError("statfs");
    if (status.f_type == kNfsMagic)
        error("Makes no sense to store flash image temporarily on NFS");
    if (status.f_type == kJffs2Magic)
        error("Makes no sense to store flash image temporarily on JFFS2");
}

// Compares with the expected checksum when the record has one. Otherwise the computed value
// becomes the record's checksum, marked as computed, so that later steps can check and print it.
void checkFileCrc(MtdPart& part, uint32_t crc) {
    if (part.hasChecksum) {
        if (crc != part.checksum)
            error("CRC32 mismatch on %s.\n    Expected 0x%08x, have 0x%08x\n", part.file.c_str(),
                  part.checksum, crc);
        return;
    }
    part.checksum = crc;
    part.hasChecksum = true;
    part.checksumComputed = true;
}

// Reads the file in erase-size pieces with the JFFS2 checks and its CRC, copying it to `copy`
// (-1: no copy).
void scanFile(MtdPart& part, int copy, const std::string& copyPath) {
    int in = ::open(part.fileName.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        systemError("%s", part.fileName.c_str());
    // The buffer is one erase block long, so each JFFS2 check starts on a block boundary of the
    // image; the last piece may be shorter.
    std::vector<uint8_t> piece(part.info.eraseSize);
    uint64_t size = 0;
    uint32_t crc = 0;
    ssize_t got;
    while ((got = readFull(in, piece.data(), piece.size())) > 0) {
        stopIfSignalled();
        size_t count = static_cast<size_t>(got);
        if (part.isJffs2)
            MtdPartVerifyJFFS2Block(part, piece.data(), count);
        crc = crc32(crc, piece.data(), count);
        if (copy >= 0 && writeFull(copy, piece.data(), count) < 0)
            systemError("%s", copyPath.c_str());
        size += count;
    }
    if (got < 0)
        systemError("%s", part.fileName.c_str());
    ::close(in);
    // A file that grew or shrank since its size was recorded is refused before its checksum is
    // considered.
    if (size != part.fileSize)
        error("Filesize changed while updating: %s", part.file.c_str());
    checkFileCrc(part, crc);
}

// Checks each image while copying it, so a single read serves both and the checksum belongs to the
// bytes that were copied.
void copyToTempDirectory() {
    checkTempDirectory(szTmpDir);
    tempCopies.create(szTmpDir);
    for (size_t i = 0; i < mtdPartCount; ++i) {
        MtdPart& part = axMtdParts[i];
        std::string target = tempCopies.pathFor(i, part.file);
        if (!cSilent)
            std::printf("Copying %s to %s\n", part.file.c_str(), szTmpDir);
        // O_EXCL refuses an existing file and O_NOFOLLOW a symbolic link, so the data lands in a
        // newly made file.
        int copy =
            ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (copy < 0)
            systemError("%s", target.c_str());
        // Registered before the first byte is written, so a failed or interrupted scan still
        // leaves the copy on the removal list.
        tempCopies.added(target);
        scanFile(part, copy, target);
        // Some file systems report a write error at close, so the result counts here.
        if (::close(copy) < 0)
            systemError("%s", target.c_str());
        // From here on flashing reads the copy, while messages still show the original name in
        // part.file.
        part.fileName = target;
    }
}

void checkFiles() {
    if (!cSilent)
        std::printf("Verifying File(s): ");
    for (size_t i = 0; i < mtdPartCount; ++i) {
        if (!cSilent)
            std::printf("  %s\n", axMtdParts[i].file.c_str());
        scanFile(axMtdParts[i], -1, "");
    }
}

void remountReadOnly(const MountEntry& entry) {
    if (!cSilent)
        std::printf("!!! Remounting %s\n", entry.mountPoint.c_str());
    if (mtd::remountReadOnly(entry.device, entry.mountPoint) == 0)
        return;
    if (errno == EBUSY)
        error("Partition in use, can't update it\n");
    systemError("%s", entry.device.c_str());
}

// The root file system may be listed as /dev/root instead of its block device, so that name counts
// when GetRootDevice gives this partition. Such an entry goes straight to read-only; other mounts
// of the partition are unmounted first, with read-only as the fallback.
void handleMountEntry(const MountEntry& entry, const std::string& blockDevice) {
    if (entry.device == kRootMountDevice && GetRootDevice() == blockDevice) {
        remountReadOnly(entry);
        return;
    }
    if (entry.device != blockDevice)
        return;
    if (!cSilent)
        std::printf("!!! Umounting %s\n", entry.mountPoint.c_str());
    if (mtd::unmount(entry.mountPoint) == 0)
        return;
    if (!cSilent)
        std::printf("!!! Failed, trying to remount read-only\n");
    remountReadOnly(entry);
}

void handleMounts(MtdPart& part) {
    GetRootDevice();
    std::string path = mtd::root() + "/proc/mounts";
    std::ifstream in(path);
    if (!in)
        systemError("%s", path.c_str());
    // Names are compared whole, so partition 1 does not match an entry for partition 10.
    std::string blockDevice = szMtdBlockPrefix + std::to_string(part.number);
    std::string line;
    while (std::getline(in, line)) {
        std::optional<MountEntry> entry = parseMountLine(line);
        if (entry)
            handleMountEntry(*entry, blockDevice);
    }
    part.mountsHandled = true;
}

// Our own handle is closed before the outside program gets the device by name. The partition has
// already been through MtdPartErase in updateRecord, and a dry run ends before the program starts.
void flashBootstream(MtdPart& part) {
    MtdPartClose(part);
    if (cDryRun)
        return;
    std::vector<std::string> arguments = {"kobs-ng", "init", "-w"};
    if (cVerify)
        arguments.push_back("-c");
    if (szKey[0] != '\0')
        arguments.push_back(std::string("-k") + szKey);
    arguments.push_back("--chip_0_device_path=" + part.deviceName);
    arguments.push_back(part.fileName);
    // Error output is not captured here, so the program's own messages reach the user directly.
    if (runTool(arguments, false).status != 0) {
        if (!cSilent)
            std::printf("\r    Flashing:  FAILED!                          \n");
        std::exit(1);
    }
    if (!cSilent) {
        std::printf("\r    Flashing:  complete                         \n");
        if (cVerify)
            std::printf("\r    Verifying: complete                   \n");
    }
}

// updateRecord skips MtdPartErase for UBI images and leaves the preparation of the flash to
// ubiformat. The first line of its error output is captured to explain a failure.
void flashUbi(MtdPart& part) {
    MtdPartClose(part);
    if (cDryRun)
        return;
    ToolResult result =
        runTool({"ubiformat", part.deviceName, "-f", part.fileName, "-y", "-q"}, true);
    if (result.status != 0) {
        if (!cSilent)
            std::printf("\r    Flashing:  FAILED! (%s)\n", result.firstErrorLine.c_str());
        std::exit(1);
    }
    if (!cSilent)
        std::printf("\r    Flashing:  complete                         \n");
}

void flashImage(MtdPart& part) {
    MtdPartWrite(part);
    if (!cSilent)
        std::printf("\r    Flashing:  complete                         \n");
    // A dry run wrote nothing, so there is nothing on the flash to check.
    if (!cDryRun) {
        // A requested verification takes precedence; the CRC check of the flash runs only without
        // it.
        if (cVerify) {
            if (!MtdPartVerify(part))
                std::exit(1);
        } else if (cHasChecksum) {
            MtdPartCheckCRC32(part);
        }
    }
    MtdPartClose(part);
}

void updateRecord(MtdPart& part) {
    // Adding 1023 rounds up to whole KiB: 1025 bytes are shown as 2 KiB.
    if (!cSilent)
        std::printf("  %s (%" PRIu64 " KiB)\n", part.file.c_str(), (part.fileSize + 1023) / 1024);
    MtdPartOpen(part, false);
    if (part.fileType != kFileUbi)
        MtdPartErase(part);
    if (part.kind == kKindBootstream)
        flashBootstream(part);
    else if (part.fileType == kFileUbi)
        flashUbi(part);
    else
        flashImage(part);
    if (!cSilent && part.hasChecksum)
        std::printf("    CRC32:     0x%08x\n", part.checksum);
}

}  // namespace

void DoMtdUpdate() {
    // Copying includes the checks of checkFiles, so only one of the two runs. Without a temporary
    // directory the files are read in advance only if a checksum or the image type check calls for
    // it.
    if (szTmpDir[0] != '\0')
        copyToTempDirectory();
    else if (cHasChecksum || !cNoImageTypeCheck)
        checkFiles();
    // A dry run leaves the mounts as they are.
    for (size_t i = 0; i < mtdPartCount && !cDryRun; ++i)
        if (!axMtdParts[i].mountsHandled)
            handleMounts(axMtdParts[i]);
    if (!cSilent)
        std::printf("Updating:\n");
    for (size_t i = 0; i < mtdPartCount; ++i) {
        // Between records is a stopping point: a signal arriving during a record takes effect here
        // at the latest, before the next one is opened.
        stopIfSignalled();
        updateRecord(axMtdParts[i]);
    }
    // Strict removal turns a leftover copy into a failed run.
    tempCopies.removeAll(true);
}
