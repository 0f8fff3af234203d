/*
 * Reads a chip's sector layout from a definition text and converts between flash offsets, sector
 * indexes and packet numbers. A layout is an ordered list of blocks that starts at flash offset 0,
 * and SectorWalk adds up sector sizes to find where each sector begins. The index functions start
 * their walk at the same image offset, so an index from one of them fits the others only if that
 * offset is the same. Failures come back as -1 or as an empty optional.
 */
#include "flashlayout.h"

#include <cstdio>
#include <fstream>
#include <iterator>

#include "flasherlog.h"

namespace {

constexpr uint32_t kKiB = 1024;
constexpr std::string_view kBlanks = " \t";

// Walks the flash sector by sector. It starts at the sector that holds `offset`, so an image
// base inside a sector still erases that sector from its start.
class SectorWalk {
  public:
    SectorWalk(const FlashLayout& layout, uint32_t offset) : layout_(layout) {
        // With 4 KiB sectors and offset 0x1800, sector 0 ends at 0x1000 and is skipped; the walk
        // stops at the sector from 0x1000 to 0x2000.
        while (valid() && start_ + size() <= offset)
            next();
    }
    bool valid() const { return block_ < layout_.size(); }
    // Stays usable after the last sector, where it equals the flash size; size() and next() need
    // valid() to hold.
    uint32_t start() const { return start_; }
    uint32_t size() const { return layout_[block_].size; }
    void next() {
        // The size has to be added before block_ moves on, since size() reads the current block.
        start_ += size();
        if (++inBlock_ >= layout_[block_].count) {
            ++block_;
            inBlock_ = 0;
        }
    }

  private:
    const FlashLayout& layout_;
    size_t block_ = 0;
    uint32_t inBlock_ = 0;
    uint32_t start_ = 0;
};

// Digits stop being taken once the value passes kMaxFlashBytes. That keeps count * kib * kKiB
// within 64 bits, and the caller then rejects the entry for its size or its leftover digits.
bool readDecimal(std::string_view text, size_t& at, uint64_t& value) {
    const size_t from = at;
    value = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9' && value <= kMaxFlashBytes)
        value = value * 10 + static_cast<uint64_t>(text[at++] - '0');
    return at > from;
}

// "COUNTxKIB" blocks separated by blanks and commas; any other token makes the entry unusable,
// as does a layout larger than the receiver maps.
std::optional<FlashLayout> parseBlocks(std::string_view value) {
    FlashLayout layout;
    uint64_t total = 0;
    size_t at = 0;
    while (at < value.size()) {
        uint64_t count = 0;
        uint64_t kib = 0;
        if (!readDecimal(value, at, count) || at >= value.size() || value[at++] != 'x' ||
            !readDecimal(value, at, kib) || count == 0 || kib == 0)
            return std::nullopt;
        if (at < value.size() && value[at] != ' ' && value[at] != '\t' && value[at] != ',')
            return std::nullopt;
        // "8x8 127x64" gives 65536 + 8323072 = 8388608 bytes, exactly the limit, and is accepted.
        total += count * kib * kKiB;
        if (total > kMaxFlashBytes)
            return std::nullopt;
        layout.push_back({static_cast<uint32_t>(count), static_cast<uint32_t>(kib * kKiB)});
        while (at < value.size() && (value[at] == ' ' || value[at] == '\t' || value[at] == ','))
            ++at;
    }
    if (layout.empty())
        return std::nullopt;
    return layout;
}

}  // namespace

uint32_t flashSizeOf(const FlashLayout& layout) {
    uint64_t total = 0;
    for (const FlashBlock& block : layout)
        total += static_cast<uint64_t>(block.count) * block.size;
    return static_cast<uint32_t>(total);
}

std::optional<FlashLayout> parseFlashDefinition(std::string_view text, uint16_t manufacturerId,
                                                uint16_t deviceId) {
    char key[32];
    // Ids 0x1F and 0xA give "0x001F-0x000A". The search is case-sensitive, so the text needs
    // upper-case hex digits.
    std::snprintf(key, sizeof(key), "0x%04X-0x%04X", manufacturerId, deviceId);
    const size_t keyAt = text.find(key);
    if (keyAt == std::string_view::npos)
        return std::nullopt;
    size_t at = text.find('=', keyAt);
    if (at == std::string_view::npos)
        return std::nullopt;
    while (at < text.size() && (text[at] == '=' || kBlanks.find(text[at]) != kBlanks.npos))
        ++at;
    // The entry ends at a semicolon or line end; without either, min turns npos into the text
    // length.
    const size_t end = std::min(text.find_first_of(";\r\n", at), text.size());
    std::string_view value = text.substr(at, end - at);
    while (!value.empty() && kBlanks.find(value.back()) != kBlanks.npos)
        value.remove_suffix(1);
    return parseBlocks(value);
}

bool readFlashDefinition(uint16_t manufacturerId, uint16_t deviceId, FlashLayout& layout,
                         uint32_t& flashSize, const std::string& path) {
    // Cleared first, so each failure leaves an empty layout and size 0.
    layout.clear();
    flashSize = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        logMessage(kLogError, "Could not open file '%s'", path.c_str());
        return false;
    }
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto found = parseFlashDefinition(text, manufacturerId, deviceId);
    if (!found)
        return false;
    layout = std::move(*found);
    flashSize = flashSizeOf(layout);
    return true;
}

void logFlashLayout(const FlashLayout& layout, uint32_t flashSize) {
    logMessage(kLogDebug, "Flash size:   %u", flashSize);
    for (const FlashBlock& block : layout)
        logMessage(kLogDebug, " Flash block:  %u x %u", block.count, block.size);
}

int32_t sectorCountForRange(uint32_t offset, uint32_t length, const FlashLayout& layout) {
    SectorWalk walk(layout, offset);
    if (!walk.valid())
        return -1;
    // Added in 64 bits so that a large length cannot wrap. With 4 KiB sectors, offset 0x1800 and
    // length 0x1000 end at 0x2800, which touches the sectors at 0x1000 and 0x2000 and counts 2.
    const uint64_t end = static_cast<uint64_t>(offset) + length;
    int32_t count = 0;
    while (walk.start() < end) {
        // Reached when the range runs past the last sector; the test must precede next().
        if (!walk.valid()) {
            logMessage(kLogError, "Cannot determine packet nr for size!");
            return -1;
        }
        ++count;
        walk.next();
    }
    return count;
}

int32_t firstPacketOfSector(uint32_t offset, int32_t sector, const FlashLayout& layout,
                            uint32_t packetSize) {
    const auto start = sectorStart(offset, sector, layout);
    if (!start)
        return -1;
    if (sector == 0 || *start <= offset)
        return 0;
    // The first packet that starts inside the sector; one that straddles the sector boundary
    // belongs to the sector before.
    return static_cast<int32_t>((*start - offset + packetSize - 1) / packetSize);
}

int32_t sectorOfAddress(uint32_t address, uint32_t baseAddress, uint32_t offset,
                        const FlashLayout& layout) {
    // An address slightly below the base wraps here, and adding the offset brings it back; the
    // next test rejects larger gaps.
    const uint64_t target = static_cast<uint64_t>(address) - baseAddress + offset;
    if (address < baseAddress && baseAddress - address > offset)
        return -1;
    SectorWalk walk(layout, offset);
    for (int32_t index = 0; walk.valid(); ++index, walk.next())
        if (target < static_cast<uint64_t>(walk.start()) + walk.size())
            return target >= walk.start() ? index : -1;
    return -1;
}

// Rounds down; the address must not lie below the base, since the difference is unsigned.
uint32_t packetOfAddress(uint32_t address, uint32_t baseAddress, uint32_t packetSize) {
    return (address - baseAddress) / packetSize;
}

std::optional<uint32_t> sectorStart(uint32_t offset, int32_t sector, const FlashLayout& layout) {
    if (sector < 0)
        return std::nullopt;
    SectorWalk walk(layout, offset);
    for (int32_t index = 0; index < sector && walk.valid(); ++index)
        walk.next();
    if (!walk.valid())
        return std::nullopt;
    return walk.start();
}
