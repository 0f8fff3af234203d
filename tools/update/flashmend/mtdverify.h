// Comparing a partition with its file, and the CRC-32 of files and of flash contents.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "mtdpart.h"

uint32_t CalcCRC32OfFile(const std::string& path);
bool MtdPartVerify(MtdPart& part);
void MtdPartCheckCRC32(MtdPart& part);

// Index of the first byte that differs, -1 when the first `count` bytes are equal.
int64_t MemCmp(const uint8_t* a, const uint8_t* b, size_t count);
// Hex and text lines of `count` bytes from `bytes + offset`, labelled from `shownOffset`.
void MemDump(const uint8_t* bytes, uint64_t offset, size_t count, uint64_t shownOffset);
