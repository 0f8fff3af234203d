/*
 * Turns one "$GPRMC" sentence into integers scaled for the position record, or into nothing when a
 * required field fails. The line is cut at its commas into views of the caller's text, the numeric
 * fields pass a strict decimal check, and the ranges are tested before the results are narrowed to
 * the record's types.
 */
#include "gprmcfix.h"

#include <array>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// The highest index read is kDate, which is 9, so ten fields make each Field index valid.
constexpr size_t kMinimumFields = 10;
constexpr double kMilliarcsecondsPerDegree = 3600000.0;
constexpr double kKilometresPerHourPerKnot = 1.852;
constexpr double kMaxLatitude = 90.0;
constexpr double kMaxLongitude = 180.0;
constexpr double kMaxCourse = 360.0;

enum Field { kTime = 1, kLatitude = 3, kNorthSouth, kLongitude, kEastWest, kSpeed, kCourse, kDate };

// Empty fields are kept, so a missing value does not shift the positions of those after it.
std::vector<std::string_view> split(std::string_view line) {
    std::vector<std::string_view> fields;
    size_t start = 0;
    for (;;) {
        const size_t comma = line.find(',', start);
        // Without a further comma the count becomes huge, and substr() limits it to the rest of
        // the line.
        fields.push_back(line.substr(start, comma - start));
        if (comma == std::string_view::npos)
            return fields;
        start = comma + 1;
    }
}

// A plain non-negative decimal: digits with at most one point, nothing else.
std::optional<double> decimal(std::string_view text) {
    if (text.empty() || text.size() > 32)
        return std::nullopt;
    int points = 0;
    int digits = 0;
    for (const char c : text) {
        if (c == '.')
            ++points;
        else if (c >= '0' && c <= '9')
            ++digits;
        else
            return std::nullopt;
    }
    if (points > 1 || digits == 0)
        return std::nullopt;
    // The check above has refused signs, exponents, spaces and words such as "nan", which strtod()
    // would accept. The copy supplies the terminating NUL that a view lacks.
    return std::strtod(std::string(text).c_str(), nullptr);
}

// Six digits (an optional fraction after them is dropped) as three two-digit numbers.
std::optional<std::array<int, 3>> six_digits(std::string_view text) {
    const std::optional<double> value = decimal(text);
    const size_t point = text.find('.');
    if (!value || (point == std::string_view::npos ? text.size() : point) != 6)
        return std::nullopt;
    // "123519.00" becomes 123519 and is split into 12, 35 and 19.
    const int whole = static_cast<int>(*value);
    return std::array<int, 3>{whole / 10000, whole / 100 % 100, whole % 100};
}

// NMEA (d)ddmm.mmmm to degrees; nothing when the minutes or degrees are out of range.
std::optional<double> degrees(std::string_view text, double maximum) {
    const std::optional<double> value = decimal(text);
    if (!value)
        return std::nullopt;
    const double whole = std::floor(*value);
    // "4807.038" gives d = 4807, so minutes are 7 + 0.038 = 7.038 and the result is 48 + 7.038 /
    // 60, about 48.1173.
    const int d = static_cast<int>(whole);
    const double minutes = d % 100 + (*value - whole);
    const double result = d / 100 + minutes / 60.0;
    if (minutes >= 60.0 || result > maximum)
        return std::nullopt;
    return result;
}

}  // namespace

std::optional<GprmcFix> parse_gprmc(std::string_view line) {
    if (line.substr(0, 6) != "$GPRMC")
        return std::nullopt;
    const std::vector<std::string_view> fields = split(line);
    if (fields.size() < kMinimumFields)
        return std::nullopt;
    const auto time = six_digits(fields[kTime]);
    const auto date = six_digits(fields[kDate]);
    const auto latitude = degrees(fields[kLatitude], kMaxLatitude);
    const auto longitude = degrees(fields[kLongitude], kMaxLongitude);
    const auto knots = decimal(fields[kSpeed]);
    const auto course = decimal(fields[kCourse]);
    if (!time || !date || !latitude || !longitude || !knots || !course)
        return std::nullopt;
    const auto [hour, minute, second] = *time;
    const auto [day, month, year] = *date;
    // km/h * 100000 cm / 3600 s
    const double speed = *knots * kKilometresPerHourPerKnot * 1000.0 / 36.0;
    // Second 60 is accepted for a leap second. The speed limit of 65535 cm/s, about 1274 knots,
    // keeps the cast to uint16_t in range.
    if (hour > 23 || minute > 59 || second > 60 || day < 1 || day > 31 || month < 1 || month > 12 ||
        speed > UINT16_MAX || *course > kMaxCourse)
        return std::nullopt;
    // degrees() yields non-negative values, so the hemisphere letter supplies the sign.
    const double north = fields[kNorthSouth] == "S" ? -*latitude : *latitude;
    const double east = fields[kEastWest] == "W" ? -*longitude : *longitude;
    // The casts drop fractions: 22.4 knots are 1152.36 cm/s and stored as 1152. The largest
    // longitude, 180 degrees, gives 648000000, which fits in int32_t.
    return GprmcFix{
        .latitude = static_cast<int32_t>(north * kMilliarcsecondsPerDegree),
        .longitude = static_cast<int32_t>(east * kMilliarcsecondsPerDegree),
        .hour = static_cast<uint8_t>(hour),
        .minute = static_cast<uint8_t>(minute),
        .second = static_cast<uint8_t>(second),
        .day = static_cast<uint8_t>(day),
        .month = static_cast<uint8_t>(month),
        .year = static_cast<uint8_t>(year),
        .speed = static_cast<uint16_t>(speed),
        .course = static_cast<uint16_t>(*course * 10.0),
    };
}
