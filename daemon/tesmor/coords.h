// Coordinate forms of the position record: Swiss grid, WGS84 microdegrees, whole degrees.
#pragma once

#include <cstdint>
#include <string>

struct coord_wgs84 {
    double latitude = 0;   // degrees
    double longitude = 0;  // degrees
    double height = 0;     // metres
};

struct coord_ch1903 {
    int32_t x = 0;  // north, metres
    int32_t y = 0;  // east, metres
    double height = 0;
};

struct coord_microdeg {
    int32_t latitude = 0;  // microdegrees
    int32_t longitude = 0;
    double height = 0;
};

coord_ch1903 to_ch1903(const coord_wgs84& wgs);
// Truncated toward zero.
coord_microdeg to_microdegrees(const coord_wgs84& wgs);
coord_wgs84 to_degrees(const coord_wgs84& wgs);

// An NMEA angle (ddmm.mmmm or dddmm.mmmm) in degrees; hemisphere "S" or "W" makes it negative.
double nmea_degrees(const std::string& value, const std::string& hemisphere);

// Truncation toward zero into 32 bits; values outside the range (and NaN) give the nearest bound
// or 0, so that a hostile feed cannot cause an undefined conversion.
int32_t truncate_to_int32(double value);
