// The receiver's flash chips by their ids, and the arithmetic between flash offsets, erase
// sectors and write packets.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct FlashBlock {
    uint32_t count = 0;  // sectors
    uint32_t size = 0;   // bytes per sector
};
using FlashLayout = std::vector<FlashBlock>;

// The receiver maps at most this much flash (0x800000 to 0xFFFFFF).
constexpr uint64_t kMaxFlashBytes = 0x800000;

uint32_t flashSizeOf(const FlashLayout& layout);
// The entry of the chip in a flash definition text; none when the chip is missing or its entry is
// unusable.
std::optional<FlashLayout> parseFlashDefinition(std::string_view text, uint16_t manufacturerId,
                                                uint16_t deviceId);
bool readFlashDefinition(uint16_t manufacturerId, uint16_t deviceId, FlashLayout& layout,
                         uint32_t& flashSize, const std::string& path);
void logFlashLayout(const FlashLayout& layout, uint32_t flashSize);

// Sector indexes count from the sector that holds `offset` (the image offset into the flash).
int32_t sectorCountForRange(uint32_t offset, uint32_t length, const FlashLayout& layout);
int32_t firstPacketOfSector(uint32_t offset, int32_t sector, const FlashLayout& layout,
                            uint32_t packetSize);
int32_t sectorOfAddress(uint32_t address, uint32_t baseAddress, uint32_t offset,
                        const FlashLayout& layout);
uint32_t packetOfAddress(uint32_t address, uint32_t baseAddress, uint32_t packetSize);
// Flash offset where sector `sector` starts, or none.
std::optional<uint32_t> sectorStart(uint32_t offset, int32_t sector, const FlashLayout& layout);
