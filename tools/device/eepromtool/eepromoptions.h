// The tool's command line.
#pragma once

#include <optional>
#include <string>

#include "eepromfields.h"

constexpr int kDefaultBaseAddress = 84;  // 0x54: page 0's slave address

struct EepromOptions {
    int baseAddress = kDefaultBaseAddress;
    bool clear = false;
    bool debug = false;
    bool quiet = false;
    bool read = false;
    bool readAsBase = false;     // -R
    bool writeData = false;      // -F
    bool compose = false;        // -w
    bool composeToFile = false;  // -W
    bool hexDump = false;
    std::string inputFile;                // -f
    std::string outputFile;               // -o
    std::string selectKey;                // -S
    std::string signKey;                  // -s
    std::optional<std::string> testText;  // -t
    std::string verifyKey;                // -v
    EepromFields fields;
};

// The options, fields set and option codes applied in command-line order; nothing when the
// usage text is to be shown.
std::optional<EepromOptions> parse_eeprom_options(int argc, char** argv);
void print_eeprom_usage(const char* program);
