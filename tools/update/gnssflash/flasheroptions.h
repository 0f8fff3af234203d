// Command line of the receiver flasher.
#pragma once

#include <cstdint>
#include <string>

struct FlasherOptions {
    std::string imageFile;  // empty: erase the whole flash
    std::string secondImageFile;
    std::string flashDefinitionFile = "flash.txt";
    std::string portName = "\\\\.\\COM1";
    uint32_t baudRate = 9600;  // the rate the port and the receiver start with
    uint32_t safebootBaudRate = 9600;
    uint32_t updateBaudRate = 230400;
    bool enterSafeboot = true;
    bool resetAfterUpdate = true;
    bool autoBaud = false;
    int32_t verbosity = 0;
    bool checkUpdate = false;
    bool eraseAll = true;
};

enum FlasherOptionCode : int {
    kOptionNone = 0,
    kOptionBaud = 1,
    kOptionPort = 2,
    kOptionFlashFile = 3,
    kOptionHelp = 4,
    kOptionImage = 5,
    kOptionSafeboot = 6,
    kOptionVerbosity = 9,
    kOptionAutoBaud = 10,
    kOptionCheckUpdate = 11,
    kOptionReset = 12,
    kOptionEraseAll = 13,
};

// The invocation name shown by the usage text.
void setFlasherProgramName(const char* name);
bool parseFlasherOptions(int argc, const char* const* argv, FlasherOptions& options);
int lookupFlasherOption(const std::string& text);
void applyFlasherOption(int code, const std::string& text, FlasherOptions& options);
void printFlasherUsage();
// The settings block printed before the update.
void printFlasherSettings(const FlasherOptions& options);
