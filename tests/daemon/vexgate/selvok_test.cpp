// The vehicle-interface protocol: frame decoding, request frames and frame reassembly.
#include <gtest/gtest.h>

#include <stdexcept>

#include "fd_capture.h"
#include "recording_observer.h"
#include "selvok.h"
#include "selvokcommands.h"
#include "serialsim.h"
#include "vexgate.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Checks the vehicle-interface protocol without a device or a gateway process. The message tests
// put a complete frame into a message and compare the name and value it yields, or the text of the
// exception it throws. The reassembly tests append raw bytes to the source's input buffer and call
// on_data(), as if a read had just finished, and an attached recorder keeps each message that
// comes out. Unfinished input stays in that buffer between calls, so a test can split a frame over
// several feeds.
vxg::attribute decode(const std::string& frame) {
    vxg::vexgate msg;
    msg.set(frame);
    return msg.value();
}

// Turns the exception into its text so that a test can compare it. A frame that decodes gives "no
// error", which matches none of the expected messages.
std::string parse_error(const std::string& frame) {
    try {
        decode(frame);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "no error";
}

// Adds just the start and end bytes. The digits must already hold the check byte, the XOR of the
// bytes before it: for "1407D0C3", 14 ^ 07 ^ D0 = C3.
std::string wire(const std::string& digits) {
    return "\x02" + digits + "\x03";
}

// The first three frames are spelled out, so their check bytes and the lower-case hex digits do
// not depend on SerialSim::frame. They also fix the scaling: 0x07D0 is 2000, and 2000 / 128 =
// 15.625 km/h; 0x0BB8 is 3000, and 3000 / 4 = 750 RPM. The larger mileage shows the six
// significant digits a stream prints by default.
TEST(VexgateMessage, DecodesEveryCommand) {
    const struct {
        std::string frame;
        std::string name;
        std::string value;
    } cases[] = {
        {wire("120311"), "illumination", "headlights"},
        {wire("1407D0C3"), "speed", "15.625km/h"},
        {wire("150bb8a6"), "rpm", "750RPM"},
        {SerialSim::frame({0x10, 8}), "ignition", "2nd position"},
        {SerialSim::frame({0x10, 9}), "ignition", "unknown key position: 9"},
        {SerialSim::frame({0x11, 255}), "gearshift", "No gear"},
        {SerialSim::frame({0x11, 7}), "gearshift", "unknown gear: 7"},
        {SerialSim::frame({0x12, 4}), "illumination", "unknown illumination: 4"},
        {SerialSim::frame({0x13, 'W', 'V', 'W'}), "vin", "WVW"},
        {SerialSim::frame({0x16, 0x81, 0x01}), "buttons", "SKIP DOWN; VOLUME; PTT; "},
        {SerialSim::frame({0x16, 0, 0}), "buttons", ""},
        {SerialSim::frame({0x17, 8, 0, 18}), "time", "08:00:18"},
        {SerialSim::frame({0x18, 42}), "fuel", "42L"},
        // 98765432 and 987654321 hundredths of a kilometre.
        {SerialSim::frame({0x19, 0x05, 0xE3, 0x0A, 0x78}), "mileage", "987654km"},
        {SerialSim::frame({0x19, 0x3A, 0xDE, 0x68, 0xB1}), "mileage", "9.87654e+06km"},
        {SerialSim::frame({0x1A, 5, 3, 20, 26}), "date", "05.03.2026"},
        {SerialSim::frame({0xFF, 0x14}), "unknown", "Data not available: speed"},
        {SerialSim::frame({0xFF, 0x42}), "unknown", "Data not available: "},
        // Missing data bytes read as 0.
        {SerialSim::frame({0x14}), "speed", "0km/h"},
        // A leading 0x01 moves the command to the second byte; data still starts at byte 1.
        {SerialSim::frame({0x01, 0x18}), "fuel", "24L"},
    };
    for (const auto& c : cases) {
        const vxg::attribute a = decode(c.frame);
        EXPECT_EQ(a.first, c.name) << c.frame;
        EXPECT_EQ(a.second, c.value) << c.frame;
    }
}

TEST(VexgateMessage, RejectsBadFrames) {
    EXPECT_EQ(parse_error(SerialSim::bad_check_frame({0x14, 0x07, 0xD0})), "CRC failure, got 5a");
    EXPECT_EQ(parse_error(SerialSim::frame({0x42, 1})), "Unknown SELVOK cmd 66");
    // The leading 0x01 moves the command to the second byte, which is missing here and reads as 0.
    EXPECT_EQ(parse_error(SerialSim::frame({0x01})), "Unknown SELVOK cmd 0");
    EXPECT_EQ(parse_error(wire("")), "Frame without bytes");
    // The single byte is taken as the check byte. It holds, as the XOR of no bytes is 0, but
    // nothing is left to be the command.
    EXPECT_EQ(parse_error(wire("00")), "Frame without command");
    EXPECT_EQ(parse_error(wire("1G0311")), "Invalid hex digit");
}

TEST(VexgateMessage, RequestFrames) {
    EXPECT_EQ(vxg::selvok_request_frame(vxg::selvok_command_code("speed")), wire("011415"));
    // Names are matched in lower case. An unknown one gives code 0xFF, and the frame is still
    // built around it: 01 ^ FF = FE.
    EXPECT_EQ(vxg::selvok_request_frame(vxg::selvok_command_code("SPEED")), wire("01FFFE"));
    EXPECT_EQ(vxg::selvok_command_code("vin"), 0x13);
}

// Feeds bytes to a source that has no port behind it. Messages are recorded during on_data(), so a
// test can look at them as soon as feed() returns.
struct Reassembly : ::testing::Test {
    Reassembly() { recorder.attach(&source); }

    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& s : recorder.seen)
            out.push_back(s.value.first);
        return out;
    }

    void feed(const std::string& bytes) {
        source.input += bytes;
        source.on_data();
    }

    vxg::selvok source;
    RecordingObserver recorder;
};

TEST_F(Reassembly, FramesOfOneReadAreAllDelivered) {
    const std::string speed = SerialSim::frame({0x14, 0x07, 0xD0});
    const std::string fuel = SerialSim::frame({0x18, 5});
    // The start byte and "12" are separate literals because a hex escape would take the digits
    // that follow it as part of itself.
    feed("noise" + speed + "\r\n" + fuel +
         "\x02"
         "12");
    ASSERT_EQ(names(), (std::vector<std::string>{"speed", "fuel"}));
    // The text is the bare frame, without the noise before it or the line end after it.
    EXPECT_EQ(recorder.seen[0].text, speed);
    // The unfinished frame from the first feed is completed in two more: 12 03 11 between start
    // and end byte is the headlights message.
    feed("0311");
    feed("\x03");
    EXPECT_EQ(names().back(), "illumination");
}

TEST_F(Reassembly, FrameAfterAFailingOneIsHandledInTheSameRead) {
    // Must exist before the feed, since the report is printed while the bad frame is being
    // handled.
    FdCapture out(STDOUT_FILENO);
    feed(SerialSim::bad_check_frame({0x18, 5}) + SerialSim::frame({0x18, 6}));
    ASSERT_EQ(names(), std::vector<std::string>{"fuel"});
    EXPECT_EQ(recorder.seen[0].value.second, "6L");
    EXPECT_NE(out.text().find("Parsing serial data failed (CRC failure, got 5a): \\x0218"),
              std::string::npos)
        << out.text();
}

TEST_F(Reassembly, BadFramesAreReportedOncePerEpisode) {
    FdCapture out(STDOUT_FILENO);
    const std::string bad = SerialSim::bad_check_frame({0x14, 1, 2});
    for (int i = 0; i < 50; ++i)
        feed(bad);
    // One good frame ends the first run of failures, so the next bad one is reported again: 100
    // bad frames, two lines.
    feed(SerialSim::frame({0x18, 1}));
    for (int i = 0; i < 50; ++i)
        feed(bad);
    const std::string text = out.text();
    size_t lines = 0;
    for (size_t at = 0; (at = text.find("Parsing serial data failed", at)) != std::string::npos;
         ++at)
        ++lines;
    EXPECT_EQ(lines, 2u) << text;
}

TEST_F(Reassembly, GarbageAndUnendedFramesStayBounded) {
    feed(std::string(300, 'x'));
    // Bytes without a frame start are cut down to a short remainder instead of piling up.
    EXPECT_EQ(source.input, std::string(vxg::selvok::kKeptGarbageBytes, 'x'));

    source.input.clear();
    for (int i = 0; i < 1000; ++i) {
        feed(i == 0 ? "\x02" + std::string(1000, 'A') : std::string(1000, 'A'));
        // Checked after every feed, so the buffer may never hold more than one frame limit plus
        // the latest 1000 bytes, although about a million bytes arrive without an end byte.
        ASSERT_LE(source.input.size(), vxg::selvok::kMaxFrameBytes + 1000);
    }
    // A frame start inside the overlong one is kept, and the frame behind it decodes.
    feed("\x02" + std::string(100, '1') + SerialSim::frame({0x18, 7}));
    EXPECT_EQ(names(), std::vector<std::string>{"fuel"});
}

// The injected frame takes the same way to the observers as one from a port, and delivers exactly
// one message.
TEST(TestFrame, DeliversTheTimeMessage) {
    vxg::selvok source;
    RecordingObserver recorder;
    recorder.attach(&source);
    vxg::inject_test_frame(source);
    ASSERT_EQ(recorder.seen.size(), 1u);
    EXPECT_EQ(recorder.seen[0].value, (vxg::attribute{"time", "08:00:18"}));
}

}  // namespace
