// The "$GPRMC" fields the position record takes, and the sentences that are skipped.
#include "gprmcfix.h"

#include <gtest/gtest.h>

#include "positionframe.h"

namespace {

constexpr const char* kWorkedExample =
    "$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W";

TEST(GprmcFixTest, WorkedExample) {
    const std::optional<GprmcFix> fix = parse_gprmc(kWorkedExample);
    ASSERT_TRUE(fix);
    // Angles are in thousandths of an arc second: 48 degrees give 172800000 and 7.038 minutes give
    // 422280. The expected value is one below that exact sum of 173222280.
    EXPECT_EQ(fix->latitude, 173222279);
    // 11 degrees give 39600000 and 31 minutes give 1860000.
    EXPECT_EQ(fix->longitude, 41460000);
    EXPECT_EQ(fix->hour, 12);
    EXPECT_EQ(fix->minute, 35);
    EXPECT_EQ(fix->second, 19);
    EXPECT_EQ(fix->day, 23);
    EXPECT_EQ(fix->month, 3);
    EXPECT_EQ(fix->year, 94);
    // 22.4 knots are about 1152.4 cm/s, cut to a whole number. The course below is in tenths of a
    // degree.
    EXPECT_EQ(fix->speed, 1152);
    EXPECT_EQ(fix->course, 844);
}

TEST(GprmcFixTest, SouthAndWestAreNegative) {
    const std::optional<GprmcFix> fix =
        parse_gprmc("$GPRMC,123519.00,A,4807.038,S,01131.000,W,022.4,084.4,230394,,");
    ASSERT_TRUE(fix);
    EXPECT_EQ(fix->latitude, -173222279);
    EXPECT_EQ(fix->longitude, -41460000);
    const PositionRecord record = encode_position_record(*fix);
    // The latitude starts at byte 4 and the longitude at byte 8. 173222279 is 0x0A532987, and its
    // negative is 0xF5ACD679.
    EXPECT_EQ(record[4], 0xF5);  // two's complement, big-endian
    EXPECT_EQ(record[8], 0xFD);
}

TEST(GprmcFixTest, SkipsSentencesWithoutAValidFix) {
    // Most lines are the worked example with one field spoilt: a degree, minute, speed, course,
    // hour or date out of range, or a wrong number of digits. "inf" and "0x10" are there because
    // strtod would accept them as numbers.
    for (const char* line : {
             "$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47",
             "$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4",  // 9 fields
             "$GPRMC,,V,,,,,,,,,N",                                 // no fix
             "$GPRMC,123519,A,9107.038,N,01131.000,E,022.4,084.4,230394,,",
             "$GPRMC,123519,A,4867.038,N,01131.000,E,022.4,084.4,230394,,",
             "$GPRMC,123519,A,4807.038,N,18131.000,E,022.4,084.4,230394,,",
             "$GPRMC,123519,A,4807.038,N,01131.000,E,999999,084.4,230394,,",
             "$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,361.0,230394,,",
             "$GPRMC,123519,A,4807.038,N,01131.000,E,-22.4,084.4,230394,,",
             "$GPRMC,246000,A,4807.038,N,01131.000,E,022.4,084.4,230394,,",
             "$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,321394,,",
             "$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,23039,,",
             "$GPRMC,12351,A,4807.038,N,01131.000,E,022.4,084.4,230394,,",
             "$GPRMC,123519,A,4807.0.38,N,01131.000,E,022.4,084.4,230394,,",
             "$GPRMC,123519,A,inf,N,01131.000,E,022.4,084.4,230394,,",
             "$GPRMC,123519,A,0x10,N,01131.000,E,022.4,084.4,230394,,",
         })
        EXPECT_FALSE(parse_gprmc(line)) << line;
}

TEST(PositionFrameTest, EscapesFlagAndEscapeBytesOnly) {
    // 2.43 knots are 125 cm/s (0x7D), 12.6 degrees are 126 tenths (0x7E).
    const std::optional<GprmcFix> fix =
        parse_gprmc("$GPRMC,000000,A,0000.000,N,00000.000,E,002.43,012.6,010100,,");
    ASSERT_TRUE(fix);
    // An escaped byte becomes 0x7D followed by the byte with bit 0x20 flipped, so 0x7D gives 7D 5D
    // and 0x7E gives 7D 5E. The length 0x18 still counts the 24 bytes before escaping, and the
    // flags at both ends stay plain.
    const std::vector<uint8_t> expected = {0x7E, 0x00, 0x18, 0xF0, 0x01, 0, 0, 0,   0, 0,
                                           0,    0,    0,    0,    0,    0, 1, 1,   0, 0,
                                           0x7D, 0x5D, 0,    0x7D, 0x5E, 3, 0, 0x7E};
    EXPECT_EQ(frame_record(encode_position_record(*fix)), expected);
}

}  // namespace
