// CRC-32 (reflected polynomial 0xEDB88320) in the zlib form: start at 0, continue piecewise.
#pragma once

#include <cstddef>
#include <cstdint>

uint32_t crc32(uint32_t start, const uint8_t* bytes, size_t count);
