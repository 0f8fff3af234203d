/*
 * Converts EEPROM text to key and value records and back, parsing by consuming a view line by
 * line.
 */
#include "records.h"

namespace {

std::string_view without_line_end(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.remove_suffix(1);
    return line;
}

}  // namespace

std::vector<EepromRecord> parse_records(std::string_view data) {
    std::vector<EepromRecord> records;
    while (!data.empty()) {
        const size_t end = data.find('\n');
        const std::string_view line =
            without_line_end(data.substr(0, end == std::string_view::npos ? data.size() : end));
        // Skipping past the line feed lets a final one end the last record without adding an empty
        // one. A blank line in between still yields a record with empty key and value.
        data.remove_prefix(end == std::string_view::npos ? data.size() : end + 1);
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            records.push_back({std::string(line), ""});
        else
            records.push_back(
                {std::string(line.substr(0, colon)), std::string(line.substr(colon + 1))});
    }
    return records;
}

std::string compose_record(std::string_view key, std::string_view value) {
    std::string line = std::string(key) + ":" + std::string(value);
    // The cut leaves room for the line feed: 130 characters become 125 plus one.
    if (line.size() > kRecordLineBytes - 1)
        line.resize(kRecordLineBytes - 1);
    return line + "\n";
}
