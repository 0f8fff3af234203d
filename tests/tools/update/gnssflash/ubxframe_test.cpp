/*
 * Tests both directions of the UBX framing: building a frame from class, id and payload, and
 * finding frames in a received byte stream. scanAll calls the scanner repeatedly on the unread
 * rest, so a table row can state how many frames come out and how many bytes stay behind for more
 * input.
 */
#include <gtest/gtest.h>

#include "ubxframe.h"

namespace {

Bytes frameOf(uint8_t cls, uint8_t id, Bytes payload) {
    return buildUbxFrame(cls, id, payload.data(), static_cast<uint16_t>(payload.size()));
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Every frame the scanner takes from `bytes`, as the flasher's receive loop drives it.
std::vector<Bytes> scanAll(const Bytes& bytes, size_t& left) {
    std::vector<Bytes> frames;
    size_t at = 0;
    for (;;) {
        // The scanner sees only the rest of the input, so frameStart and resume count from `at`,
        // not from the start of `bytes`.
        const UbxScan scan = findUbxFrame(bytes.data() + at, bytes.size() - at);
        if (scan.frame)
            frames.push_back(
                Bytes(bytes.begin() + at + scan.frameStart, bytes.begin() + at + scan.resume));
        // Moves on even without a frame, because the scanner may have passed over garbage that
        // need not be kept.
        at += scan.resume;
        if (!scan.frame)
            break;
    }
    left = bytes.size() - at;
    return frames;
}

}  // namespace

TEST(GnssUbxFrame, BuildsTheKnownPortPoll) {
    // The checksum covers 06 00 00 00: the first sum ends at 6, and the second adds that 6 four
    // times, giving 0x18.
    EXPECT_EQ(frameOf(0x06, 0x00, {}), (Bytes{0xB5, 0x62, 0x06, 0x00, 0x00, 0x00, 0x06, 0x18}));
    const Bytes write = frameOf(0x09, 0x0C, Bytes(300, 0xAB));
    EXPECT_EQ(write[4], 300 % 256) << "length little-endian";
    EXPECT_EQ(write[5], 300 / 256);
    // Sync bytes, class, id, length and checksum add 8 bytes to the payload.
    EXPECT_EQ(write.size(), 308u);
}

TEST(GnssUbxFrame, ScannerTable) {
    const Bytes good = frameOf(0x09, 0x0B, {0x00, 0x00, 0x80, 0x00, 0x01});
    Bytes corrupt = good;
    // Index 8 is the third payload byte, after 6 bytes of header, so the length stays right and
    // only the checksum fails.
    corrupt[8] ^= 0x01;
    Bytes oversized{0xB5, 0x62, 0x09, 0x02, 0xF9, 0x3F};  // 16377 + 8 > 16384
    struct Case {
        const char* name;
        Bytes input;
        size_t frames;
        // Bytes kept for the next call. In the oversized row one byte is dropped and the scan
        // ends, so 6 + 13 - 1 = 18 remain, the good frame among them.
        size_t left;
    } cases[] = {
        {"garbage then frame", concat({{0x00, 0xFF, 0xB5, 0x13, 0x62}, good}), 1, 0},
        {"bad checksum skipped", concat({corrupt, good}), 1, 0},
        {"two frames", concat({good, good}), 2, 0},
        {"truncated frame waits", Bytes(good.begin(), good.end() - 1), 0, good.size() - 1},
        {"header only waits", Bytes(good.begin(), good.begin() + 7), 0, 7},
        {"lone sync byte kept", {0x01, 0x02, 0x03, 0xB5}, 0, 2},
        {"oversized length dropped", concat({oversized, good}), 0,
         oversized.size() + good.size() - 1},
        {"empty", {}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        size_t left = 0;
        const auto frames = scanAll(c.input, left);
        EXPECT_EQ(frames.size(), c.frames);
        for (const Bytes& frame : frames)
            EXPECT_EQ(frame, good);
        EXPECT_EQ(left, c.left);
    }
}

TEST(GnssUbxFrame, FrameFieldsPointIntoTheBuffer) {
    const Bytes bytes = concat({{0x55}, frameOf(0x0A, 0x04, {'7', '.', '0', '3'})});
    const UbxScan scan = findUbxFrame(bytes.data(), bytes.size());
    ASSERT_TRUE(scan.frame);
    EXPECT_EQ(scan.frame->messageClass, 0x0A);
    EXPECT_EQ(scan.frame->id, 0x04);
    EXPECT_EQ(scan.frame->length, 4);
    // One garbage byte and 6 header bytes precede the payload. It is not copied, so the buffer
    // must outlive the frame.
    EXPECT_EQ(scan.frame->payload, bytes.data() + 7);
}
