// A "$GPRMC" sentence reduced to what the position record carries.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

struct GprmcFix {
    int32_t latitude;   // milliseconds of arc, negative south
    int32_t longitude;  // milliseconds of arc, negative west
    uint8_t hour, minute, second;
    uint8_t day, month, year;  // year in two digits
    uint16_t speed;            // centimetres per second
    uint16_t course;           // tenths of a degree
};

// The fix of a "$GPRMC" sentence; nothing for other sentences, fewer than 10 fields, or fields
// that are not numbers of their range.
std::optional<GprmcFix> parse_gprmc(std::string_view line);
