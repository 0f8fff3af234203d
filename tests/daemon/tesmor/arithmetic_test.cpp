// CRC-16/ARC, SHA-256 and the coordinate conversions of the position records.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <random>
#include <string>

#include "tesmor/coords.h"
#include "tesmor/crc16.h"
#include "tesmor/sha256.h"

// Checks checksum, digest and position arithmetic against fixed vectors and two independent
// calculations, a bit-by-bit CRC and OpenSSL's SHA-256. The tests share no state and can run in
// any order. Integer coordinates are compared exactly, because a fraction dropped in the wrong
// direction shows as a difference of one.
TEST(Crc16, KnownValues) {
    struct Case {
        std::string text;
        uint16_t crc;
    };
    const Case cases[] = {
        {"", 0x0000},
        {"123456789", 0xBB3D},
        {"A", 0x30C0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(crc16::compute(c.text), c.crc) << c.text;
    // Stops at a NUL byte.
    EXPECT_EQ(crc16::compute(std::string("123\0"
                                         "456",
                                         7)),
              crc16::compute("123"));
    // Without the NUL the same trailing digits do change the sum, so the equality above is due to
    // the NUL.
    EXPECT_NE(crc16::compute("123"), crc16::compute("123456"));
    EXPECT_EQ(crc16::hex(""), "0000");
    EXPECT_EQ(crc16::hex("123456789"), "BB3D");
}

// Bitwise CRC-16/ARC as an independent reference for the table-driven one.
uint16_t bitwise_arc(const std::string& text) {
    // For "A" (0x41) the eight steps give A021, F011, D809, CC05, C603, C300, 6180 and 30C0, the
    // value in the table above.
    uint16_t crc = 0;
    // Unsigned, since a signed 0x80 would widen to 0xFF80 and disturb the high byte.
    for (const unsigned char c : text) {
        crc ^= c;
        for (int i = 0; i < 8; ++i)
            crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001)
                            : static_cast<uint16_t>(crc >> 1);
    }
    return crc;
}

TEST(Crc16, MatchesBitwiseReferenceOnEveryByte) {
    // Zero is left out: compute() ends at a NUL, while bitwise_arc() reads the whole string.
    for (int b = 1; b < 256; ++b) {
        const std::string text = "x" + std::string(1, static_cast<char>(b)) + "yz";
        EXPECT_EQ(crc16::compute(text), bitwise_arc(text)) << b;
    }
}

TEST(Sha256, FipsVectors) {
    struct Case {
        std::string text;
        std::string digest;
    };
    // The 56-byte text leaves no room in its block for padding and length, so a second block
    // follows; a million bytes fill exactly 15625 blocks.
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(sha256_hex(c.text), c.digest) << c.text.size();
}

TEST(Sha256, AgreesWithOpenSslAcrossBlockBoundariesAndSplitUpdates) {
    std::mt19937 random(7);
    for (size_t length = 0; length < 300; ++length) {
        std::string text(length, '\0');
        for (char& c : text)
            c = static_cast<char>(random());
        unsigned char expected[SHA256_DIGEST_LENGTH];
        SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), expected);
        sha256 s;
        // Lengths below 3 make the first update empty; 192 splits at 64, exactly one block, and
        // 200 at 66, inside the second.
        const size_t split = length / 3;
        s.update(text.data(), split);
        s.update(text.data() + split, length - split);
        const sha256::digest got = s.final();
        EXPECT_EQ(0, memcmp(got.data(), expected, sizeof expected)) << length;
    }
}

TEST(Coordinates, SwissGridWorkedExample) {
    const coord_ch1903 ch = to_ch1903({46.951082877, 7.438632495, 0});
    EXPECT_EQ(ch.x, 200000);
    // A value just short of 600000 loses its fraction; rounding would give 600000.
    EXPECT_EQ(ch.y, 599999);
}

TEST(Coordinates, MicrodegreesTruncateTowardZero) {
    struct Case {
        double latitude, longitude;
        int32_t micro_latitude, micro_longitude;
    };
    // -33868819.5 becomes -33868819, where rounding down would give -33868820. Values beyond the
    // int32 range stop at its limits.
    const Case cases[] = {
        {47.3769, 8.5417, 47376900, 8541700},
        {-0.0000007, 0.0000007, 0, 0},
        {-33.8688195, -151.2092955, -33868819, -151209295},
        {1e300, -1e300, INT32_MAX, INT32_MIN},
    };
    for (const Case& c : cases) {
        const coord_microdeg m = to_microdegrees({c.latitude, c.longitude, 12.5});
        EXPECT_EQ(m.latitude, c.micro_latitude) << c.latitude;
        EXPECT_EQ(m.longitude, c.micro_longitude) << c.longitude;
        EXPECT_EQ(m.height, 12.5);
    }
}

TEST(Coordinates, NmeaAnglesTakeTheirHemisphereSign) {
    struct Case {
        std::string value, hemisphere;
        double degrees;
    };
    // The last two digits before the point begin the minutes: 4722.6164 is 47 + 22.6164 / 60 =
    // 47.37694. Text without a number gives 0.
    const Case cases[] = {
        {"4722.6164", "N", 47.37694},
        {"4722.6164", "S", -47.37694},
        {"00833.9150", "E", 8.565250},
        {"00833.9150", "W", -8.565250},
        {"", "N", 0},
        {"garbage", "S", 0},
    };
    for (const Case& c : cases)
        EXPECT_NEAR(nmea_degrees(c.value, c.hemisphere), c.degrees, 1e-9)
            << c.value << c.hemisphere;
}
