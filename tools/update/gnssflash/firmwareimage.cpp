/*
 * Loads a firmware image, decides whether it is intact, and decides whether it fits the ROM of the
 * receiver. checkImage works from the outside in: size, magic word, address order, checksum, and
 * only then the descriptive fields. Header addresses are flash addresses, so subtracting the base
 * address turns them into file offsets. checkRomVersion then compares the image's ROM number with
 * the one romVersionFromWord derives from the receiver.
 */
#include "firmwareimage.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "flasherlog.h"

namespace {

constexpr size_t kOffsetBase = 12;
constexpr size_t kOffsetMiddle = 16;
constexpr size_t kOffsetChecksum = 20;
constexpr size_t kOffsetVersion = 24;
constexpr size_t kOffsetRomInfo = 36;
constexpr size_t kOffsetMultiRomMask = 40;
constexpr size_t kChecksumStart = 4;

struct RomWord {
    uint32_t word;
    int version;
};
constexpr RomWord kRomWords[] = {
    {0x00000000, 2}, {0xE046F6C8, 3}, {0x3CB3E4FF, 4}, {0x806AF596, 5}, {0xA5A5A5A5, 6},
};

// Two 32-bit running sums over the words from offset 4 up to C; the pair follows them.
bool checksumMatches(const uint8_t* bytes, size_t size, const ImageHeader& header) {
    // checkImage has already made sure that C is not below A. This rules out a distance under 4,
    // which would wrap in the unsigned subtraction below.
    if (header.checksumAddress - header.baseAddress < kChecksumStart)
        return false;
    // With A = 0x800000 and C = 0x800100 the distance is 256, giving (256 - 4) / 4 = 63 words and
    // the pair at offset 4 + 252 = 256. A distance that is no multiple of 4 is rounded down.
    const size_t words = (header.checksumAddress - header.baseAddress - kChecksumStart) / 4;
    const size_t pairAt = kChecksumStart + words * 4;
    // The pair lies behind the last summed word, so this one bound covers the reads in the loop
    // too.
    if (pairAt + 8 > size)
        return false;
    uint32_t first = 0;
    uint32_t second = 0;
    for (size_t i = 0; i < words; ++i) {
        first += readLe32(bytes + kChecksumStart + i * 4);
        // Adding the running sum makes the result depend on word order: the words 1, 2, 3 give 6
        // and 1 + 3 + 6 = 10. Both sums wrap at 32 bits.
        second += first;
    }
    return readLe32(bytes + pairAt) == first && readLe32(bytes + pairAt + 4) == second;
}

// The text at V when it starts with a digit 1 to 8; it ends at its zero byte, after 59
// characters or at the end of the file, whichever comes first.
std::string versionText(const uint8_t* bytes, size_t size, const ImageHeader& header) {
    // An address below the base would wrap to a huge offset. A bad version address does not reject
    // the image; it merely leaves the text empty.
    if (!isValidFlashAddress(header.versionAddress) || header.versionAddress < header.baseAddress)
        return {};
    const size_t at = header.versionAddress - header.baseAddress;
    if (at >= size || bytes[at] < '1' || bytes[at] > '8')
        return {};
    // With 10 bytes left in the file the limit is 10, otherwise at most 59, so the search for the
    // zero byte stays inside the buffer.
    const size_t limit = std::min(size - at, kVersionTextBytes - 1);
    const void* zero = std::memchr(bytes + at, 0, limit);
    const size_t length = zero ? static_cast<const uint8_t*>(zero) - (bytes + at) : limit;
    return std::string(reinterpret_cast<const char*>(bytes + at), length);
}

std::string romName(int rom) {
    if (rom == kRomUnknown)
        return "unknown ROM";
    if (rom == kRomMulti)
        return "MultiROM";
    char name[16];
    std::snprintf(name, sizeof(name), "ROM%02d", rom);
    return name;
}

}  // namespace

// An empty file is returned as an empty buffer, not as a failure; checkImage then refuses it for
// its size.
std::optional<Bytes> readImageFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        logMessage(kLogError, "Could not open file '%s'.", path.c_str());
        return std::nullopt;
    }
    Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        logMessage(kLogError, "Could not read file '%s'.", path.c_str());
        return std::nullopt;
    }
    return bytes;
}

std::optional<ImageHeader> checkImage(const uint8_t* bytes, size_t size) {
    // Guarantees that the fixed header offsets read below, the highest being 40, lie inside the
    // buffer.
    if (size < kImageHeaderBytes)
        return std::nullopt;
    ImageHeader header;
    header.magic = readLe32(bytes);
    if (header.magic != kImageMagicUbx5 && header.magic != kImageMagicUb51) {
        logMessage(kLogDetail, "Image magic word invalid %08lX",
                   static_cast<unsigned long>(header.magic));
        return std::nullopt;
    }
    header.baseAddress = readLe32(bytes + kOffsetBase);
    header.middleAddress = readLe32(bytes + kOffsetMiddle);
    header.checksumAddress = readLe32(bytes + kOffsetChecksum);
    header.versionAddress = readLe32(bytes + kOffsetVersion);
    // The order A <= B <= C lets checksumMatches subtract without wrapping, and the range check
    // bounds the distance to less than 8 MiB.
    if (header.baseAddress > header.middleAddress ||
        header.middleAddress > header.checksumAddress || !isValidFlashAddress(header.baseAddress) ||
        !isValidFlashAddress(header.middleAddress) ||
        !isValidFlashAddress(header.checksumAddress)) {
        logMessage(kLogDetail, "Image addresses invalid");
        return std::nullopt;
    }
    if (!checksumMatches(bytes, size, header))
        return std::nullopt;
    header.versionText = versionText(bytes, size, header);
    // The mask drops the top bit and leaves 0 to 127: 0x86000000 gives 6. The values 0 and 127 are
    // kRomMulti and kRomUnknown.
    header.romVersion = static_cast<int>((readLe32(bytes + kOffsetRomInfo) >> 24) & 0x7F);
    header.multiRomMask = bytes[kOffsetMultiRomMask];
    logMessage(kLogDetail, "Image for %s, \"%s\" accepted.", romName(header.romVersion).c_str(),
               header.versionText.c_str());
    return header;
}

// Missing knowledge on either side lets the image pass; only a known conflict refuses it.
bool checkRomVersion(int imageRom, uint8_t multiRomMask, int receiverRom) {
    if (imageRom == kRomUnknown || receiverRom == 0) {
        logMessage(kLogDetail, "Image does not contain ROM info or hardware ROM version unknown");
        return true;
    }
    if (imageRom == kRomMulti) {
        // The mask has one bit per ROM number: 0x48 has bits 3 and 6 set and so admits ROM03 and
        // ROM06. Numbers from 8 up have no bit and are refused.
        if (receiverRom < 8 && (multiRomMask >> receiverRom & 1) != 0) {
            logMessage(kLogDetail,
                       "ROM version check success (MultiROM binary -> ROM%02d receiver)",
                       receiverRom);
            return true;
        }
        logMessage(kLogError, "ROM%02d-Hardware not supported by this MultiROM binary",
                   receiverRom);
        return false;
    }
    if (imageRom == receiverRom) {
        logMessage(kLogDetail, "ROM version check success (ROM%02d==ROM%02d)", receiverRom,
                   imageRom);
        return true;
    }
    logMessage(kLogError, "ROM%02d-Hardware incompatible Firmware (ROM%02d)", receiverRom,
               imageRom);
    return false;
}

int romVersionFromWord(uint32_t word) {
    for (const RomWord& entry : kRomWords) {
        if (entry.word == word) {
            logMessage(kLogDetail, "ROM%02d Hardware detected (0x%08X)", entry.version, word);
            return entry.version;
        }
    }
    logMessage(kLogDetail, "ROM version unknown: ROM%02d, (0x%08X)", 0, word);
    // Zero is what checkRomVersion takes as an unknown receiver, so an unlisted word does not
    // block an image.
    return 0;
}
