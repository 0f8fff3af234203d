/*
 * Maps each protocol code to an attribute name and a decoder that turns frame bytes into display
 * text, and builds request frames. vexgate::parse goes from code to decoder, while selvok goes
 * from name to code to frame. The decoders that read through byte_at treat a short frame as if it
 * were padded with zeros, so they need no length checks of their own.
 */
#include "selvokcommands.h"

#include <cstdio>
#include <sstream>

namespace vxg {
namespace {

// Data byte i of the frame; bytes beyond its end read as 0.
unsigned byte_at(const std::string& bytes, size_t i) {
    return i < bytes.size() ? static_cast<unsigned char>(bytes[i]) : 0u;
}

// The default stream format keeps six significant digits and drops trailing zeros, so 50.0 gives
// "50".
std::string number(double value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

std::string two_digits(unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, "%02u", value);
    return text;
}

// A value without an entry is appended in decimal to the fallback text, as in "unknown gear: 9".
std::string pick(unsigned value, const std::map<unsigned, const char*>& names,
                 const std::string& unknown) {
    const auto it = names.find(value);
    return it != names.end() ? it->second : unknown + std::to_string(value);
}

std::string ignition(const std::string& b) {
    return pick(byte_at(b, 1),
                {{0, "no key"},
                 {1, "key in lock"},
                 {2, "1st position"},
                 {3, "2nd position"},
                 {8, "2nd position"},
                 {4, "start engine"},
                 {16, "start engine"}},
                "unknown key position: ");
}

std::string gearshift(const std::string& b) {
    return pick(
        byte_at(b, 1),
        {{0, "P"}, {1, "R"}, {2, "N"}, {3, "D"}, {4, "S"}, {5, "Tiptronik"}, {255, "No gear"}},
        "unknown gear: ");
}

std::string illumination(const std::string& b) {
    return pick(byte_at(b, 1),
                {{0, "lights off"}, {1, "parking light"}, {2, "driving lights"}, {3, "headlights"}},
                "unknown illumination: ");
}

std::string vin(const std::string& b) {
    return b.size() > 1 ? b.substr(1) : std::string();
}

// The high byte comes first: data bytes 19 00 give 6400, which speed divides by 128 to show
// 50km/h.
unsigned word_at(const std::string& b) {
    return byte_at(b, 1) * 256 + byte_at(b, 2);
}

std::string speed(const std::string& b) {
    return number(word_at(b) / 128.0) + "km/h";
}

std::string rpm(const std::string& b) {
    return number(word_at(b) / 4.0) + "RPM";
}

std::string buttons(const std::string& b) {
    static const char* const kFirst[8] = {"VOLUME; ", "VOL+; ", "VOL-; ",    "UP; ",
                                          "DOWN; ",   "SKIP; ", "SKIP IP; ", "SKIP DOWN; "};
    static const char* const kSecond[8] = {"PTT; ",  "ANSWER CALL; ", "END CALL; ",  "SOURCE; ",
                                           "MUTE; ", "MODE; ",        "MENU FORW; ", "MENU BACK; "};
    std::string out;
    // Runs from the highest bit down, so 06 gives "VOL-; VOL+; ". With no bit set in either byte
    // the text is empty.
    for (int bit = 7; bit >= 0; --bit) {
        if (byte_at(b, 1) & (1u << bit))
            out += kFirst[bit];
    }
    for (int bit = 7; bit >= 0; --bit) {
        if (byte_at(b, 2) & (1u << bit))
            out += kSecond[bit];
    }
    return out;
}

// The bytes are plain binary, not decimal digits: 08 00 12 in hexadecimal reads 08:00:18.
std::string time_of_day(const std::string& b) {
    return two_digits(byte_at(b, 1)) + ":" + two_digits(byte_at(b, 2)) + ":" +
           two_digits(byte_at(b, 3));
}

std::string fuel(const std::string& b) {
    return std::to_string(byte_at(b, 1)) + "L";
}

std::string mileage(const std::string& b) {
    // Four bytes, highest first, count hundredths of a kilometre: 00 01 86 A0 is 100000, shown as
    // 1000km.
    const uint32_t raw = (uint32_t{byte_at(b, 1)} << 24) | (byte_at(b, 2) << 16) |
                         (byte_at(b, 3) << 8) | byte_at(b, 4);
    return number(raw / 100.0) + "km";
}

std::string date(const std::string& b) {
    return two_digits(byte_at(b, 1)) + "." + two_digits(byte_at(b, 2)) + "." +
           std::to_string(byte_at(b, 3)) + std::to_string(byte_at(b, 4));
}

// Declared ahead because the two need each other: the table holds this decoder, and the decoder
// looks up names in the table.
std::string not_available(const std::string& b);

const std::map<int32_t, selvok_command> kCommands = {
    {0x10, {"ignition", ignition}},
    {0x11, {"gearshift", gearshift}},
    {0x12, {"illumination", illumination}},
    {0x13, {"vin", vin}},
    {0x14, {"speed", speed}},
    {0x15, {"rpm", rpm}},
    {0x16, {"buttons", buttons}},
    {0x17, {"time", time_of_day}},
    {0x18, {"fuel", fuel}},
    {0x19, {"mileage", mileage}},
    {0x1A, {"date", date}},
    {0xFF, {"unknown", not_available}},
};

// Byte 1 is the code of the attribute that has no data: FF 14 gives "Data not available: speed". A
// code outside the table leaves the name blank.
std::string not_available(const std::string& b) {
    const auto it = kCommands.find(static_cast<int32_t>(byte_at(b, 1)));
    return "Data not available: " + (it != kCommands.end() ? it->second.name : std::string());
}

}  // namespace

const std::map<int32_t, selvok_command>& selvok_commands() {
    return kCommands;
}

int32_t selvok_command_code(const std::string& name) {
    for (const auto& [code, command] : kCommands) {
        if (command.name == name)
            return code;
    }
    return -1;
}

std::string selvok_request_frame(int32_t code) {
    // The -1 of an unknown name becomes FF here.
    const unsigned low = static_cast<unsigned>(code) & 0xFFu;
    char text[16];
    // The third byte is the XOR of the first two, so all three XOR to zero, the test
    // vexgate::parse applies. Code 13 gives the digits 011312.
    std::snprintf(text, sizeof text, "\x02%02X%02X%02X\x03", 0x01u, low, low ^ 0x01u);
    return text;
}

}  // namespace vxg
