// The board's identification EEPROM: four 256-byte pages at consecutive I2C slave addresses,
// pages 0-2 for data (records, then 0xFF), page 3 for the signature of signed data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

constexpr size_t kEepromPageBytes = 256;
constexpr int kEepromPages = 4;
constexpr size_t kEepromBytes = kEepromPageBytes * kEepromPages;
constexpr size_t kSignedDataBytes = kEepromPageBytes * 3;
constexpr int kSignaturePage = 3;

class Eeprom {
  public:
    explicit Eeprom(int baseAddress) : baseAddress_(baseAddress) {}

    // Pages 0-2, each cut at its first 0xFF, joined.
    std::optional<std::string> readData() const;
    std::optional<std::string> readPage(int page) const;
    // The number of bytes written from the start of `data` (at most 1024), or -1.
    int write(const std::string& data) const;
    // Every page erased to 0xFF; stops at the first page that fails.
    bool clear() const;

  private:
    int baseAddress_;
};
