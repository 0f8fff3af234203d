// Record lines, and the fields an option code selects.
#include "records.h"

#include <gtest/gtest.h>

#include "eepromfields.h"
#include "optioncode.h"

namespace {

TEST(EepromRecordsTest, SplitsLinesAtTheFirstColon) {
    // The input mixes the edge cases: a second colon stays in the value, the carriage return is
    // dropped, a line without a colon becomes a key, an empty line still yields a record, and the
    // last line needs no newline.
    const std::vector<EepromRecord> records =
        parse_records("TYPE:a:b\r\nHW:\nnocolon\n\nMAC:001122334455");
    ASSERT_EQ(records.size(), 5u);
    EXPECT_EQ(records[0].key, "TYPE");
    EXPECT_EQ(records[0].value, "a:b");
    EXPECT_EQ(records[1].value, "");
    EXPECT_EQ(records[2].key, "nocolon");
    EXPECT_EQ(records[3].key, "");
    EXPECT_EQ(records[4].value, "001122334455");
}

TEST(EepromRecordsTest, LongRecordKeepsItsLineEnd) {
    EXPECT_EQ(compose_record("HW", std::string(121, 'h')), "HW:" + std::string(121, 'h') + "\n");
    // "HW:", 122 characters and the newline make 126 bytes, the longest line here. Longer values
    // lose characters from their end, so that the newline survives and the next record starts on
    // its own line.
    EXPECT_EQ(compose_record("HW", std::string(122, 'h')), "HW:" + std::string(122, 'h') + "\n");
    EXPECT_EQ(compose_record("HW", std::string(500, 'h')), "HW:" + std::string(122, 'h') + "\n");
}

TEST(OptionCodeTest, WorkedCode) {
    EepromFields fields;
    // Set beforehand to show that a code ending in 0 leaves this field alone instead of clearing
    // it.
    fields.set(kSer, "kept");
    apply_option_code("21023010", fields);
    // kAutomatic marks fields that the code requests but whose value, or the rest of it, must
    // still be read from the board, such as the MAC address. kUnset fields produce no record.
    const std::vector<std::tuple<int, std::string, FieldState>> expected = {
        {kCpu, "4", FieldState::kSet},
        {kCase, "No flanges", FieldState::kSet},
        {kGps, "No GPS", FieldState::kSet},
        {kConn, "FAKRA", FieldState::kSet},
        {kPoe, "PD 1", FieldState::kSet},
        {kMod, "No modem", FieldState::kSet},
        {kWlan, "AX200", FieldState::kAutomatic},
        {kMac, "", FieldState::kAutomatic},
        {kSer, "kept", FieldState::kSet},
        {kSd, "", FieldState::kUnset},
        {kType, "", FieldState::kUnset},
    };
    for (const auto& [key, text, state] : expected) {
        EXPECT_EQ(fields[key].text, text) << EepromFields::keyName(key);
        EXPECT_EQ(fields[key].state, state) << EepromFields::keyName(key);
    }
}

TEST(OptionCodeTest, SerialNumberLettersAndTheLastCharacter) {
    EepromFields fields;
    // The part between the dashes, 4Z5813X3, is the option code, and the whole serial number
    // becomes the type.
    apply_option_code("UNIT-4Z5813X3-0042", fields);
    EXPECT_EQ(fields[kType].text, "UNIT-4Z5813X3-0042");
    EXPECT_EQ(fields[kCpu].text, "4, BBU");
    EXPECT_EQ(fields[kCase].text, "Unknown");  // Z is 35
    EXPECT_EQ(fields[kMod].text, "EM12,EM12");
    EXPECT_EQ(fields[kMod].state, FieldState::kAutomatic);
    EXPECT_EQ(fields[kWlan].text, "Unknown");  // X is 33: no entry
    EXPECT_EQ(fields[kWlan].state, FieldState::kAutomatic);
    // The last character, 3, selects both the serial port and the SD card.
    EXPECT_EQ(fields[kSer].text, "COM Port");
    EXPECT_EQ(fields[kSd].text, "32GB");
    EXPECT_EQ(fields[kSd].state, FieldState::kAutomatic);

    // The same fields are reused: a last character of 1 must take back the SD request left by the
    // 3 above.
    apply_option_code("00000001", fields);
    EXPECT_EQ(fields[kSd].state, FieldState::kUnset);
    // Q counts as 26, which has no entry, so both fields that depend on the last character become
    // "Unknown".
    apply_option_code("0000000Q", fields);
    EXPECT_EQ(fields[kSer].text, "Unknown");
    EXPECT_EQ(fields[kSd].text, "Unknown");
}

}  // namespace
