// Flash definition text and the sector arithmetic over whatever layout it yields.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "flashlayout.h"
#include "quiet_log.h"

namespace {

// Parses the input as a flash definition and, if a layout results, checks from several offsets
// that the sector functions agree. Each sector number is turned into a start address and looked up
// again, which must give the same number.
void checkArithmetic(const FlashLayout& layout, uint32_t offset) {
    const uint32_t size = flashSizeOf(layout);
    if (size == 0 || size > kMaxFlashBytes)
        std::abort();
    // An offset at or past the end gives a length of 0 instead of wrapping.
    const int32_t count = sectorCountForRange(offset, size > offset ? size - offset : 0, layout);
    for (int32_t s = 0; s < count; ++s) {
        const auto start = sectorStart(offset, s, layout);
        if (!start || *start >= size)
            std::abort();
        const int32_t packet = firstPacketOfSector(offset, s, layout, 512);
        if (packet < 0)
            std::abort();
        // The first sector may start below the offset: a start of 0 with offset 0x1200 is looked
        // up as 0x801200.
        const uint32_t address = 0x800000 + *start;
        const int32_t found =
            sectorOfAddress(address < 0x800000 + offset ? 0x800000 + offset : address,
                            0x800000 + offset, offset, layout);
        if (found != s)
            std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    silenceFlasherLog();
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto layout = parseFlashDefinition(text, 0x00BF, 0x2541);
    if (!layout)
        return 0;
    const uint32_t total = flashSizeOf(*layout);
    for (uint32_t offset : {0u, 0x1200u, total / 2, total - 1})
        checkArithmetic(*layout, offset);
    return 0;
}
