/*
 * Builds 12-byte JFFS2 node headers in little-endian order and checks whether an image's erase
 * blocks suit the flash they are meant for. The check compares the block with the partition's
 * clean marker and reports its finding as text, leaving it to the caller to end the process.
 */
#include "jffs2.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "crc32.h"

namespace {

constexpr size_t kMarkerCompareBytes = 4;
// A clean marker again at one of these doubling offsets means the image's erase blocks are
// smaller than the flash's.
constexpr size_t kFirstRepeatOffset = 16;

void putLittleEndian16(uint8_t* out, uint16_t value) {
    out[0] = static_cast<uint8_t>(value);
    out[1] = static_cast<uint8_t>(value >> 8);
}

void putLittleEndian32(uint8_t* out, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

// node must have room for 12 bytes. Magic, type and length are filled in first because the CRC at
// offset 8 covers those 8 bytes.
void MtdPartInitJFFS2Node(uint8_t* node, uint16_t type, uint32_t length) {
    std::memset(node, 0, kJffs2NodeHeaderBytes);
    putLittleEndian16(node, kJffs2Magic);
    putLittleEndian16(node + 2, type);
    putLittleEndian32(node + 4, length);
    // JFFS2 keeps the CRC register uninverted at both ends.
    putLittleEndian32(node + 8, ~crc32(0xFFFFFFFF, node, 8));
}

Jffs2BlockCheck checkJffs2Block(bool nand, const uint8_t* marker, const uint8_t* bytes,
                                size_t count) {
    Jffs2BlockCheck result;
    result.cleanMarkerAtStart =
        count >= kMarkerCompareBytes && std::memcmp(bytes, marker, kMarkerCompareBytes) == 0;
    // 0x85 0x19 is the magic 0x1985 in little-endian order. On NAND a clean marker at the start is
    // reported through cleanMarkerAtStart but is no error.
    if (nand) {
        if (count < 2 || bytes[0] != 0x85 || bytes[1] != 0x19)
            result.error = "No JFFS2 Header at erase block begin";
        return result;
    }
    if (!result.cleanMarkerAtStart) {
        result.error =
            "No CleanMarkers present in image for NOR. JFFS2 won't like that. Possibly wrong "
            "erase block size of jffs2 or NAND image";
        return result;
    }
    // For a block of 65536 bytes the offsets tried are 16, 32 and so on up to 32768.
    for (size_t offset = kFirstRepeatOffset; offset + kMarkerCompareBytes < count; offset *= 2) {
        if (std::memcmp(bytes + offset, marker, kMarkerCompareBytes) == 0) {
            char text[128];
            std::snprintf(text, sizeof text,
                          "Clean Markers present in the block at offset 0x%08zx. Possibly wrong "
                          "erase block size of jffs2",
                          offset);
            result.error = text;
            return result;
        }
    }
    return result;
}
