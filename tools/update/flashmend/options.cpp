/*
 * Defines the option variables with their defaults and the table that ties each switch to its
 * variable. The table stores addresses, so a parser that walks it can set the variables without
 * knowing them by name. The erase, write and verify code then reads these globals directly, which
 * means they have to be set before that work starts.
 */
#include "options.h"

bool cChecksumOnly = false;
bool cDoReboot = false;
bool cVerifyOnly = false;
bool cVerify = false;
// finishFileCrc also reads this to decide whether a checksum counts as computed.
bool cHasChecksum = false;
bool cDryRun = false;
bool cProgressInNewLine = false;
bool cNoImageTypeCheck = false;
bool cEraseAll = false;
bool cWriteCleanMarker = false;
// Changes more than the marking itself: writes are read back and compared, and failed reads and
// writes are retried before a block is given up.
bool cMarkBadBlocks = false;
bool cSilent = false;
const char* szTmpDir = "";
const char* szKey = "";

// The variable has to fit the kind of entry: a bool for kCmdOptFlag, a const char* for
// kCmdOptText. Letters are case-sensitive, so -v and -V are different options. The "implies -f" of
// clean-marker is help text only; this entry sets nothing but its own flag. The kCmdOptEnd entry
// must stay last.
const CmdOptEntry kWriterOptions[] = {
    {kCmdOptFlag, 'C', &cChecksumOnly, "checksum-only", "calculates only CRC32 checksum of image",
     nullptr},
    {kCmdOptFlag, 'R', &cDoReboot, "reboot", "reboots the system", nullptr},
    {kCmdOptFlag, 'V', &cVerifyOnly, "verify-only",
     "verifies current contents, no updates are done", nullptr},
    {kCmdOptFlag, 'v', &cVerify, "verify",
     "After flashing, compare flash contents with image on byte-to-byte", nullptr},
    {kCmdOptFlag, 'c', &cHasChecksum, "checksum", "flashes only when checksum matches", nullptr},
    {kCmdOptFlag, kCmdOptLongOnly, &cDryRun, "dry-run", "don't erase or write to the flash",
     nullptr},
    {kCmdOptFlag, kCmdOptLongOnly, &cProgressInNewLine, "progress-in-new-line",
     "each percentage is printed in an own line", nullptr},
    {kCmdOptFlag, 'i', &cNoImageTypeCheck, "no-image-type-check",
     "doesn't check image type for partition", nullptr},
    {kCmdOptFlag, 'f', &cEraseAll, "erase-all",
     "erases the partition, not only the parts being written", nullptr},
    {kCmdOptFlag, kCmdOptLongOnly, &cWriteCleanMarker, "clean-marker",
     "writes clean markers to every partition (implies -f)", nullptr},
    {kCmdOptFlag, 'b', &cMarkBadBlocks, "bad-block-marking",
     "On repeated error, marks block as bad.", nullptr},
    {kCmdOptFlag, 's', &cSilent, "silent", "Silent Mode", nullptr},
    {kCmdOptText, 't', &szTmpDir, "tmpdir", "copy files to temporary directory before flashing",
     nullptr},
    {kCmdOptText, 'k', &szKey, "encrypt_key", "Verify bootstream image against encryption key",
     nullptr},
    {kCmdOptRest, kCmdOptPositional, nullptr, "<file [part] [checksum]>",
     "file to flash to partition and check for checksum", nullptr},
    {kCmdOptEnd, 0, nullptr, nullptr, nullptr, nullptr},
};

// Adjacent literals join into one string, so no commas belong between the lines. Checksums are
// given in hex without a prefix, as in 1051e3c9.
const char* const kWriterUsage =
    "Flash Update Tool\n"
    "\n"
    "Examples of use cases:\n"
    "   flashmend rootfs-board.jffs2 4\n"
    "      => updates partition /dev/mtd4 with rootfs image\n"
    "\n"
    "   flashmend -C uImage-board\n"
    "      => calculates file CRC32 only\n"
    "\n"
    "   flashmend -c uImage-board 3 1051e3c9\n"
    "      => updates partition /dev/mtd3 only if CRC32 of file is 0x1051e3c9\n"
    "\n"
    "   flashmend uImage-board 3 rootfs-board.jffs2 4:\n"
    "      => updates kernel at partition 3 and rootfs at partition 4\n"
    "\n"
    "   flashmend u-boot-board.sb 0 -k 00112233445566778899aabbccddeeff\n"
    "      => updates bootstream file on partition 0 if the encryption key matches\n";
