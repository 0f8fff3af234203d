// The FMS text protocol: record parsing and reassembly into raw records and per-field pairs.
#include <gtest/gtest.h>

#include "fd_capture.h"
#include "recording_observer.h"
#include "squarell.h"
#include "squdata.h"

namespace {

// Checks how FMS text records are cut out of a byte stream and turned into messages, without a
// port or a gateway process. Each feed appends to the source's input and runs on_data(), and the
// recorder keeps the resulting messages in order. A record first comes out as raw text and then as
// one message per known field. The last test drives the record parser alone.
struct FmsReassembly : ::testing::Test {
    FmsReassembly() { recorder.attach(&source); }

    void feed(const std::string& bytes) {
        source.input += bytes;
        source.on_data();
    }

    // Raw records as "raw:TEXT", pairs as "NAME=VALUE".
    std::vector<std::string> seen() const {
        std::vector<std::string> out;
        // A pair message carries no text, and that is what tells it from a raw record.
        for (const auto& s : recorder.seen)
            out.push_back(s.text.empty() ? s.value.first + "=" + s.value.second : "raw:" + s.text);
        return out;
    }

    vxg::squarell source;
    RecordingObserver recorder;
};

// The empty field yields no pair, and the pairs are sorted by name, not by their place in the
// record.
TEST_F(FmsReassembly, RawRecordThenItsFieldsInNameOrder) {
    feed("$FMS1,12345,,678\r");
    EXPECT_EQ(seen(), (std::vector<std::string>{"raw:$FMS1,12345,,678\r", "engine-hours=678",
                                                "mileage=12345"}));
}

// Fields collect over one on_data() call, so mileage=100 from the first record is delivered after
// each of the three. The line feed behind a carriage return belongs to no record and is dropped.
TEST_F(FmsReassembly, FieldsOfEarlierRecordsOfTheSameReadComeAgain) {
    feed("$FMS1,100\r$FMS2,ABC\r\n$FMS4,1,2,3,,,,7\r");
    EXPECT_EQ(seen(), (std::vector<std::string>{"raw:$FMS1,100\r", "mileage=100", "raw:$FMS2,ABC\r",
                                                "mileage=100", "vin=ABC", "raw:$FMS4,1,2,3,,,,7\r",
                                                "cruiseduration=2", "driveduration=1", "idle=3",
                                                "mileage=100", "numbrake=7", "vin=ABC"}));
    EXPECT_EQ(source.input, "");
}

TEST_F(FmsReassembly, UnknownTagsAreDeliveredRawAndReportedOncePerEpisode) {
    FdCapture out(STDOUT_FILENO);
    for (int i = 0; i < 20; ++i)
        feed("$XYZ,1\r");
    // A known record ends the first episode, so the next unknown tag is reported again. The 23
    // messages are 21 unknown raw records, this raw record and its vin pair.
    feed("$FMS2,V\r");
    feed("$XYZ,2\r");
    EXPECT_EQ(recorder.seen.size(), 23u);
    const std::string text = out.text();
    EXPECT_NE(text.find("SQU MSG: $XYZ\n"), std::string::npos);
    size_t lines = 0;
    for (size_t at = text.find("SQU MSG"); at != std::string::npos;
         at = text.find("SQU MSG", at + 1))
        ++lines;
    EXPECT_EQ(lines, 2u) << text;
}

TEST_F(FmsReassembly, GarbageEndlessAndOverlongRecordsStayBounded) {
    feed(std::string(500, 'x'));
    EXPECT_EQ(source.input, std::string(vxg::squarell::kKeptGarbageBytes, 'x'));
    source.input.clear();
    for (int i = 0; i < 200; ++i) {
        // After the first round every byte is a possible record start, so looking for a later
        // start cannot by itself shorten the buffer.
        feed(i == 0 ? "$" + std::string(1000, 'A') : std::string(1000, '$'));
        ASSERT_LE(source.input.size(), vxg::squarell::kMaxRecordBytes);
    }
    source.input.clear();
    // An overlong record that ends is dropped; the record after it still counts.
    feed("$FMS1," + std::string(600, '9') + "\r$FMS1,7\r");
    EXPECT_EQ(seen(), (std::vector<std::string>{"raw:$FMS1,7\r", "mileage=7"}));
    // A record start inside an overlong one is kept.
    feed("$" + std::string(600, 'B') + "$FMS2,W\r");
    EXPECT_EQ(seen().back(), "vin=W");
}

// The blank second field is skipped. The call after the last field throws and also rewinds, so the
// next one gives the first field again.
TEST(SquData, NextValueWrapsAround) {
    vxg::squ_data record;
    record.set("$FMS2,V1,,2026\r\n");
    EXPECT_EQ(record.next_value(), (vxg::attribute{"vin", "V1"}));
    EXPECT_EQ(record.next_value(), (vxg::attribute{"year", "2026"}));
    EXPECT_THROW(record.next_value(), std::runtime_error);
    EXPECT_EQ(record.next_value().first, "vin");
    EXPECT_EQ(record.value(), vxg::attribute{});
}

}  // namespace
