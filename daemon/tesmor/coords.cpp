/*
 * Converts WGS84 positions into the number forms a position record can carry, and NMEA angle text
 * into degrees. The Swiss grid and microdegree conversions both pass their horizontal results
 * through truncate_to_int32, so extreme input ends at a 32-bit bound. Nothing here keeps state,
 * and heights stay floating point.
 */
#include "tesmor/coords.h"

#include <cmath>
#include <cstdlib>
#include <limits>

int32_t truncate_to_int32(double value) {
    // NaN fails both range comparisons below, so without this test it would reach the cast.
    if (std::isnan(value))
        return 0;
    constexpr double kMax = std::numeric_limits<int32_t>::max();
    constexpr double kMin = std::numeric_limits<int32_t>::min();
    if (value >= kMax)
        return std::numeric_limits<int32_t>::max();
    if (value <= kMin)
        return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(value);
}

coord_ch1903 to_ch1903(const coord_wgs84& wgs) {
    // Offsets from Bern in units of 10000 arcseconds, as the polynomial coefficients expect;
    // degrees times 3600 gives arcseconds.
    const double phi = (3600 * wgs.latitude - 169028.66) / 10000;
    const double lambda = (3600 * wgs.longitude - 26782.5) / 10000;
    const double x = 200147.07 + 308807.95 * phi + 3745.25 * lambda * lambda + 76.63 * phi * phi -
                     194.56 * lambda * lambda * phi + 119.79 * phi * phi * phi;
    const double y = 600072.37 + 211455.93 * lambda - 10938.51 * lambda * phi -
                     0.36 * lambda * phi * phi - 44.54 * lambda * lambda * lambda;
    coord_ch1903 out;
    out.x = truncate_to_int32(x);
    out.y = truncate_to_int32(y);
    out.height = wgs.height - 49.55 + 2.73 * lambda + 6.94 * phi;
    return out;
}

coord_microdeg to_microdegrees(const coord_wgs84& wgs) {
    constexpr double kMicro = 1000000;
    coord_microdeg out;
    out.latitude = truncate_to_int32(wgs.latitude * kMicro);
    out.longitude = truncate_to_int32(wgs.longitude * kMicro);
    out.height = wgs.height;
    return out;
}

coord_wgs84 to_degrees(const coord_wgs84& wgs) {
    return wgs;
}

double nmea_degrees(const std::string& value, const std::string& hemisphere) {
    const double v = std::strtod(value.c_str(), nullptr);
    if (!std::isfinite(v))
        return 0;
    // 4717.112 gives whole = 47, then 17.112 / 60 = 0.2852, so 47.2852 degrees.
    const double whole = std::floor(v / 100);
    const double degrees = whole + (v - 100 * whole) / 60;
    return (hemisphere == "S" || hemisphere == "W") ? -degrees : degrees;
}
