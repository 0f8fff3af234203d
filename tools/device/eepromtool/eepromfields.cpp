/*
 * Maps field keys to record names, takes over values from records already read, and composes the
 * records to write.
 */
#include "eepromfields.h"

namespace {

// Indexed by FieldKey, so the order must match that enumeration.
constexpr const char* kKeyNames[kFieldCount] = {"TYPE", "HW", "CPU", "MAC", "MOD", "WLAN", "GPS",
                                                "CONN", "SD", "POE", "SER", "DSL", "CASE", "TST"};

}  // namespace

const char* EepromFields::keyName(int key) {
    return kKeyNames[key];
}

void EepromFields::fillFrom(const std::vector<EepromRecord>& records) {
    for (int key = 0; key < kFieldCount; ++key) {
        // Fields set by an option or computed automatically win over the records read.
        if (fields_[key].state != FieldState::kUnset)
            continue;
        for (const EepromRecord& record : records)
            if (record.key == kKeyNames[key]) {
                set(key, record.value);
                break;
            }
    }
}

std::string EepromFields::compose() const {
    std::string records;
    for (int key = 0; key < kFieldCount; ++key)
        if (fields_[key].state != FieldState::kUnset)
            records += compose_record(kKeyNames[key], fields_[key].text);
    return records;
}
