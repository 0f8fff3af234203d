// The 24-byte position record and the byte-stuffed frame it travels in to the gateway.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "gprmcfix.h"

constexpr size_t kPositionRecordBytes = 24;
using PositionRecord = std::array<uint8_t, kPositionRecordBytes>;

PositionRecord encode_position_record(const GprmcFix& fix);

// 0x7E, the bytes with 0x7E and 0x7D escaped as 0x7D, byte ^ 0x20, then 0x7E.
std::vector<uint8_t> frame_record(const PositionRecord& record);
