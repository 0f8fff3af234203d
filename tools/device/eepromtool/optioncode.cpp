/*
 * Turns an eight-character option code into EEPROM fields. The code is first isolated from the
 * input, then its first seven characters are looked up in a table ordered like the code, and the
 * eighth is decoded separately because it governs two fields at once. The fields stay untouched
 * until the code has been extracted.
 */
#include "optioncode.h"

#include <cstdio>
#include <map>
#include <optional>
#include <vector>

namespace {

constexpr size_t kCodeLength = 8;

using ValueTexts = std::map<int, std::string>;

struct CodePosition {
    int key;
    ValueTexts texts;
};

// The order is the format: entry i decodes character i, so inserting or moving an entry shifts the
// meaning of those after it.
const std::vector<CodePosition>& code_positions() {
    static const std::vector<CodePosition> positions = {
        {kCpu, {{1, "2"}, {2, "4"}, {3, "2, BBU"}, {4, "4, BBU"}}},
        {kCase, {{0, "No casing"}, {1, "No flanges"}, {2, "Flanges"}, {5, "Custom Option 1"}}},
        {kGps, {{0, "No GPS"}, {6, "Standard"}, {7, "3d DR"}, {8, "RTK"}}},
        {kConn, {{1, "SMA"}, {2, "FAKRA"}, {3, "SMA/SMA-RP"}}},
        {kPoe,
         {{0, "No PoE"},
          {1, "PSE 1"},
          {2, "PSE 1,3"},
          {3, "PD 1"},
          {4, "PD 1,PSE 3"},
          {5, "PSE+ 1"},
          {6, "PSE+ 1,3"}}},
        {kMod,
         {{0, "No modem"},
          {1, "EM12"},
          {2, "EM12"},
          {3, "EM12,EM12"},
          {4, "EM12,EM12,EM12"},
          {5, "SIM82x2"},
          {6, "SIM82x2,SIM82x2"},
          {7, "SIM82x2,EM12,EM12"},
          {8, "SIM82x2,SIM82x2,EM12"},
          {9, "SIM82x2,EM12"}}},
        {kWlan, {{0, "No WLAN"}, {1, "AX200"}, {2, "AX200"}, {3, "WUBR"}}},
    };
    return positions;
}

// 'A' gives 10 and 'Z' 35. Other characters, lower case included, give 0 and so select the same
// text as '0'.
int code_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'Z')
        return c - 'A' + 10;
    return 0;
}

// '0' leaves both fields as they are, while '1' and '2' set one and clear the other.
void apply_serial_and_sd(char c, EepromFields& fields) {
    const std::string comPort = "COM Port";
    const std::string sdCard = "32GB";
    switch (c) {
        case '0':
            return;
        case '1':
            fields.set(kSer, comPort);
            fields.unset(kSd);
            return;
        case '2':
            fields.unset(kSer);
            fields.markAutomatic(kSd, sdCard);
            return;
        case '3':
            fields.set(kSer, comPort);
            fields.markAutomatic(kSd, sdCard);
            return;
        default:
            fields.set(kSer, "Unknown");
            fields.set(kSd, "Unknown");
    }
}

// The eight code characters, or nothing after the message; a serial number becomes TYPE.
std::optional<std::string> extract_code(const std::string& text, EepromFields& fields) {
    if (text.size() < kCodeLength) {
        printf("Option code too short: %s\n", text.c_str());
        return std::nullopt;
    }
    if (text.size() == kCodeLength)
        return text;
    const size_t first = text.find('-');
    if (first == std::string::npos) {
        printf("Cannot parse serial number: %s\n", text.c_str());
        return std::nullopt;
    }
    const size_t second = text.find('-', first + 1);
    if (second == std::string::npos) {
        printf("Cannot parse serial number (2): %s\n", text.c_str());
        return std::nullopt;
    }
    // In "AB-12345678X-9" the dashes are at 2 and 12, so nine characters from position 3 are
    // taken, and the return below cuts them to "12345678".
    const std::string code = text.substr(first + 1, second - first - 1);
    if (code.size() < kCodeLength) {
        printf("Option code too short: %s\n", code.c_str());
        return std::nullopt;
    }
    fields.set(kType, text);
    return code.substr(0, kCodeLength);
}

}  // namespace

void apply_option_code(const std::string& text, EepromFields& fields) {
    const std::optional<std::string> code = extract_code(text, fields);
    if (!code)
        return;
    const std::vector<CodePosition>& positions = code_positions();
    for (size_t i = 0; i < positions.size(); ++i) {
        const int value = code_value((*code)[i]);
        const auto found = positions[i].texts.find(value);
        const std::string selected = found == positions[i].texts.end() ? "Unknown" : found->second;
        const int key = positions[i].key;
        // Value 0 means that no module is fitted and is stored as plain text. A higher value
        // missing from the table is still marked automatic, with "Unknown" as its text.
        if ((key == kMod || key == kWlan) && value > 0)
            fields.markAutomatic(key, selected);
        else
            fields.set(key, selected);
    }
    apply_serial_and_sd((*code)[kCodeLength - 1], fields);
    fields.markAutomatic(kMac);
}
