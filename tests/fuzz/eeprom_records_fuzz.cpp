// EEPROM data as eepromtool reads it back: record lines parsed, taken as the fields' base and
// composed again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "eepromfields.h"
#include "records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<EepromRecord> records =
        parse_records(std::string_view(reinterpret_cast<const char*>(data), size));
    EepromFields fields;
    fields.fillFrom(records);
    // Every composed record is one line of at most 126 bytes, its line feed included.
    const std::string composed = fields.compose();
    size_t lineStart = 0;
    for (size_t i = 0; i < composed.size(); ++i)
        if (composed[i] == '\n') {
            if (i + 1 - lineStart > kRecordLineBytes)
                __builtin_trap();
            lineStart = i + 1;
        }
    if (lineStart != composed.size())
        __builtin_trap();
    return 0;
}
