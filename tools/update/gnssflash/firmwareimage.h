// The receiver firmware image: header, checksum, version text and ROM compatibility.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ubxframe.h"

constexpr uint32_t kFlashStartAddress = 0x800000;
constexpr size_t kImageHeaderBytes = 48;
constexpr uint32_t kImageMagicUbx5 = 0x35584255;  // "UBX5"
constexpr uint32_t kImageMagicUb51 = 0x31354255;  // "UB51"
constexpr size_t kVersionTextBytes = 60;          // 59 characters and a zero byte
constexpr int kRomMulti = 0;
constexpr int kRomUnknown = 127;
// Receiver address of the word that identifies its ROM.
constexpr uint32_t kRomWordAddress = 0x0025FFFC;

// 0x800000 to 0xFFFFFF: the top nine bits are those of the flash start.
inline bool isValidFlashAddress(uint32_t address) {
    return (address & 0xFF800000u) == kFlashStartAddress;
}

struct ImageHeader {
    uint32_t magic = 0;
    uint32_t baseAddress = 0;      // A: flash address of file offset 0
    uint32_t middleAddress = 0;    // B
    uint32_t checksumAddress = 0;  // C: the checksum pair, end of the checked area
    uint32_t versionAddress = 0;   // V
    int romVersion = 0;            // bits 24 to 30 of the ROM information
    uint8_t multiRomMask = 0;
    std::string versionText;  // empty when the image has none
};

std::optional<Bytes> readImageFile(const std::string& path);
std::optional<ImageHeader> checkImage(const uint8_t* bytes, size_t size);
bool checkRomVersion(int imageRom, uint8_t multiRomMask, int receiverRom);
int romVersionFromWord(uint32_t word);
