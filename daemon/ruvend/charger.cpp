/*
 * Writes the charger's attribute files and turns its status register into one word.
 * charger_setup() leaves the charger in mode "off", so charger_on() has to follow it.
 * charger_status() finds the register's line and hands it to charger_status_from_line(), which
 * decodes it.
 */
#include "ruvend/charger.h"

#include <syslog.h>

#include <cctype>
#include <cstdint>

#include "ruvend/sysfs.h"

namespace {

constexpr char kStatusRegister[] = "0x00";
constexpr unsigned kStatusShift = 4;
constexpr unsigned kStatusMask = 3;
const char* const kStatusNames[] = {"Ready", "Charging", "Full", "Fault"};

// A failed write is logged by sysfs_write(), and the callers go on with the next attribute.
void write_attribute(const std::string& dir, const char* name, const std::string& value) {
    sysfs_write(dir + "/" + name, value);
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// Leading white space and "0x" are accepted; reading stops at the first other character. Only
// the low bits matter, so digits beyond 32 bits simply shift out.
bool read_hex(const std::string& text, uint32_t& value) {
    size_t at = 0;
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at])))
        ++at;
    // Here at is at most text.size(), a position compare() still accepts, so empty text does not
    // throw; it matches neither prefix and ends as false below.
    if (text.compare(at, 2, "0x") == 0 || text.compare(at, 2, "0X") == 0) {
        // "0x" without a digit after it reads as the number 0.
        if (at + 2 >= text.size() || hex_digit(text[at + 2]) < 0) {
            value = 0;
            return true;
        }
        at += 2;
    }
    // Each digit moves the earlier ones up by four bits: "10" gives 1, then 16.
    value = 0;
    const size_t first = at;
    for (int d; at < text.size() && (d = hex_digit(text[at])) >= 0; ++at)
        value = value << 4 | static_cast<uint32_t>(d);
    return at > first;
}

}  // namespace

void charger_setup(const std::string& dir, unsigned regulation_millivolts) {
    write_attribute(dir, "mode", "off");
    write_attribute(dir, "battery_regulation_voltage", std::to_string(regulation_millivolts));
    write_attribute(dir, "charge_current", "1050");
    write_attribute(dir, "charge_termination_enable", "1");
    write_attribute(dir, "high_impedance_enable", "0");
    write_attribute(dir, "stat_pin_enable", "1");
    write_attribute(dir, "termination_current", "100");
    write_attribute(dir, "weak_battery_voltage", "3400");
}

void charger_on(const std::string& dir) {
    write_attribute(dir, "mode", "dedicated");
}

void charger_off(const std::string& dir) {
    write_attribute(dir, "mode", "off");
}

std::string charger_status_from_line(const std::string& line) {
    const size_t equals = line.find('=');
    if (equals == std::string::npos) {
        syslog(LOG_ERR, "Reading charger status failed");
        return "Read error";
    }
    uint32_t value;
    if (!read_hex(line.substr(equals + 1), value)) {
        syslog(LOG_ERR, "Failed to parse charger register");
        return "Parsing error";
    }
    // Bits 4 and 5 select the name: 0x10 shifts down to 1, "Charging", and 0x30 to 3, "Fault". The
    // mask keeps the index within the four names whatever the higher bits hold.
    return kStatusNames[value >> kStatusShift & kStatusMask];
}

std::string charger_status(const std::string& dir) {
    std::string line;
    if (!sysfs_grep(dir + "/registers", line, kStatusRegister)) {
        syslog(LOG_ERR, "Reading charger status failed");
        return "Read error";
    }
    return charger_status_from_line(line);
}
