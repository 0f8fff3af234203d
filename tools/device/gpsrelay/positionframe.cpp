/*
 * Turns a GPS fix into the bytes that go to the gateway, in two steps. encode_position_record lays
 * the fields out at fixed offsets, high byte first, and frame_record then puts that record between
 * two flags and escapes it.
 */
#include "positionframe.h"

namespace {

constexpr uint16_t kRecordType = 0xF001;
constexpr uint8_t kRecordTrailer = 3;
constexpr uint8_t kFlag = 0x7E;
constexpr uint8_t kEscape = 0x7D;
constexpr uint8_t kEscapeXor = 0x20;

void put16(uint8_t* at, uint16_t value) {
    at[0] = static_cast<uint8_t>(value >> 8);
    at[1] = static_cast<uint8_t>(value);
}

void put32(uint8_t* at, uint32_t value) {
    put16(at, static_cast<uint16_t>(value >> 16));
    put16(at + 2, static_cast<uint16_t>(value));
}

}  // namespace

PositionRecord encode_position_record(const GprmcFix& fix) {
    PositionRecord record{};
    // The length counts the whole record, itself included: 24 goes out as 00 18.
    put16(&record[0], kPositionRecordBytes);
    put16(&record[2], kRecordType);
    put32(&record[4], static_cast<uint32_t>(fix.latitude));
    put32(&record[8], static_cast<uint32_t>(fix.longitude));
    record[12] = fix.hour;
    record[13] = fix.minute;
    record[14] = fix.second;
    record[15] = fix.day;
    record[16] = fix.month;
    record[17] = fix.year;
    put16(&record[18], fix.speed);
    put16(&record[20], fix.course);
    record[22] = kRecordTrailer;
    record[23] = 0;
    return record;
}

std::vector<uint8_t> frame_record(const PositionRecord& record) {
    std::vector<uint8_t> frame;
    // In the worst case all 24 bytes are escaped: 48 bytes and two flags.
    frame.reserve(2 * record.size() + 2);
    frame.push_back(kFlag);
    for (const uint8_t byte : record) {
        if (byte == kFlag || byte == kEscape) {
            // 0x7E becomes 7D 5E and 0x7D becomes 7D 5D, so a bare 0x7E can only be a frame
            // boundary.
            frame.push_back(kEscape);
            frame.push_back(byte ^ kEscapeXor);
        } else {
            frame.push_back(byte);
        }
    }
    frame.push_back(kFlag);
    return frame;
}
