// The fields the tool composes records from, in key order, each with a text and a state.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "records.h"

enum FieldKey {
    kType,
    kHw,
    kCpu,
    kMac,
    kMod,
    kWlan,
    kGps,
    kConn,
    kSd,
    kPoe,
    kSer,
    kDsl,
    kCase,
    kTst,
    kFieldCount
};

// Unset; set by an option; automatic: `text` is the LIST or PREFIX its value is computed from.
enum class FieldState { kUnset, kSet, kAutomatic };

struct EepromField {
    std::string text;
    FieldState state = FieldState::kUnset;
};

class EepromFields {
  public:
    static const char* keyName(int key);

    void set(int key, const std::string& text) { fields_[key] = {text, FieldState::kSet}; }
    void markAutomatic(int key, const std::string& source = "") {
        fields_[key] = {source, FieldState::kAutomatic};
    }
    void unset(int key) { fields_[key] = {}; }
    const EepromField& operator[](int key) const { return fields_[key]; }

    // Fields without a value take the value of the first record with their key.
    void fillFrom(const std::vector<EepromRecord>& records);
    // The records of every field with a value, in key order.
    std::string compose() const;

  private:
    std::array<EepromField, kFieldCount> fields_;
};
