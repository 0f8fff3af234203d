// JFFS2 node headers used as clean markers and padding, and the erase-block layout checks of
// JFFS2 images.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

constexpr uint16_t kJffs2Magic = 0x1985;
constexpr uint16_t kJffs2CleanMarker = 0x2003;
constexpr uint16_t kJffs2Padding = 0x2004;
constexpr size_t kJffs2NodeHeaderBytes = 12;

void MtdPartInitJFFS2Node(uint8_t* node, uint16_t type, uint32_t length);

// What the check of one erase block of an image found.
struct Jffs2BlockCheck {
    bool cleanMarkerAtStart = false;
    std::string error;  // empty when the block is acceptable
};

// `marker` is the partition's clean marker (its first 4 bytes are compared).
Jffs2BlockCheck checkJffs2Block(bool nand, const uint8_t* marker, const uint8_t* bytes,
                                size_t count);
