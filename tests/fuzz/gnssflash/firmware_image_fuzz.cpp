// Firmware image files: header, checksum, version text and ROM information.
#include <cstdint>
#include <cstdlib>

#include "firmwareimage.h"
#include "quiet_log.h"

// Passes the input to the image check and, if that accepts it, aborts unless the header's version
// text and addresses are within bounds, then tries the ROM check with values from the same header.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    silenceFlasherLog();
    const auto header = checkImage(data, size);
    if (!header)
        return 0;
    // With the checksum address 0x100 past the base, the image must have at least 0x108 bytes.
    if (header->versionText.size() >= kVersionTextBytes ||
        !isValidFlashAddress(header->baseAddress) ||
        !isValidFlashAddress(header->checksumAddress) ||
        header->checksumAddress - header->baseAddress + 8 > size)
        std::abort();
    checkRomVersion(header->romVersion, header->multiRomMask, header->romVersion & 7);
    return 0;
}
