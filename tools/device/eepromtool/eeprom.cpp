/*
 * Moves whole pages between memory and the EEPROM, one byte per transfer. Page n is opened as its
 * own I2C device at baseAddress_ + n, and a page that cannot be opened or a byte that fails ends
 * the operation at once. Bytes already written before a failure stay written.
 */
#include "eeprom.h"

#include <cstdio>
#include <memory>

#include "i2cpage.h"

namespace {

constexpr char kErased = '\xFF';

}  // namespace

std::optional<std::string> Eeprom::readPage(int page) const {
    std::unique_ptr<I2cPage> device = I2cPage::open(baseAddress_ + page);
    if (!device)
        return std::nullopt;
    std::string bytes;
    for (size_t offset = 0; offset < kEepromPageBytes; ++offset) {
        const std::optional<uint8_t> byte = device->readByte(static_cast<uint8_t>(offset));
        if (!byte)
            return std::nullopt;
        bytes += static_cast<char>(*byte);
    }
    return bytes;
}

std::optional<std::string> Eeprom::readData() const {
    std::string data;
    for (int page = 0; page < kSignaturePage; ++page) {
        const std::optional<std::string> bytes = readPage(page);
        if (!bytes)
            return std::nullopt;
        // A page without 0xFF is taken whole, since find then returns npos. With 300 data bytes,
        // page 0 gives 256, page 1 gives 44 and an erased page 2 gives none.
        data += bytes->substr(0, bytes->find(kErased));
    }
    return data;
}

int Eeprom::write(const std::string& data) const {
    size_t written = 0;
    // Stops with the data: 300 bytes fill page 0 and 44 bytes of page 1, and what lies behind them
    // keeps its old content.
    for (int page = 0; page < kEepromPages && written < data.size(); ++page) {
        std::unique_ptr<I2cPage> device = I2cPage::open(baseAddress_ + page);
        if (!device)
            return -1;
        for (size_t offset = 0; offset < kEepromPageBytes && written < data.size(); ++offset) {
            if (!device->writeByte(static_cast<uint8_t>(offset),
                                   static_cast<uint8_t>(data[written]))) {
                fprintf(stderr, "Sending page %d addr %zu failed\n", baseAddress_ + page, offset);
                return -1;
            }
            ++written;
        }
    }
    return static_cast<int>(written);
}

bool Eeprom::clear() const {
    for (int page = 0; page < kEepromPages; ++page) {
        std::unique_ptr<I2cPage> device = I2cPage::open(baseAddress_ + page);
        if (!device)
            return false;
        for (size_t offset = 0; offset < kEepromPageBytes; ++offset) {
            if (!device->writeByte(static_cast<uint8_t>(offset), 0xFF)) {
                fprintf(stderr, "Sending address %zu failed\n", offset);
                return false;
            }
        }
    }
    return true;
}
