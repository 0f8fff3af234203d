// Records of the EEPROM data: lines KEY:value ended by a line feed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

struct EepromRecord {
    std::string key;
    std::string value;  // line end removed
};

// Every line of `data`, split at its first ":" (a line without one is all key, empty value).
std::vector<EepromRecord> parse_records(std::string_view data);

constexpr size_t kRecordLineBytes = 126;  // line feed included

// KEY:value and a line feed; a longer line keeps its first 125 characters and its line feed.
std::string compose_record(std::string_view key, std::string_view value);
