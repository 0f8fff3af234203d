// The tool's steps, always in the same order whatever the order of the options: read (and
// verify), parse the data file, clear, add the input file, compose records, sign, write.
#pragma once

#include <string>

#include "datafile.h"
#include "eeprom.h"
#include "eepromoptions.h"

enum EepromExitStatus {
    kExitOk = 0,
    kExitNotVerified = 1,
    kExitUsage = 200,
    kExitSigningError = 251,
    kExitComposeError = 252,
    kExitInputError = 253,
    kExitEepromError = 254,
    kExitDataFileError = 255,
};

class EepromTool {
  public:
    explicit EepromTool(EepromOptions options);

    int run();

  private:
    // Each returns kExitOk to go on, else the status the tool ends with.
    int readEeprom();
    int parseDataFile();
    int clearEeprom();
    int addInputFile();
    int composeRecords();
    int signData();
    int writeEeprom();

    void step(const char* name) const;
    void printData(const std::string& data) const;

    EepromOptions options_;
    Eeprom eeprom_;
    DataFile data_;
    bool verificationFailed_ = false;
};
