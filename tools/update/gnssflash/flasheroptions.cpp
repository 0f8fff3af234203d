/*
 * Fills a FlasherOptions from the argument list and prints the usage text and the settings block.
 * The parser resets the options to their defaults, then walks the arguments: a dash word is looked
 * up in the table and its code is held until the next argument, which is applied as its value. An
 * argument with no code waiting is taken as an image file. The program name and the flag for an
 * image already seen live at file level, so the name has to be set before parsing if the usage
 * text is to show it.
 */
#include "flasheroptions.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct OptionEntry {
    const char* text;
    int code;
};

// The image code has no entry because an image is given without a dash word. A new option needs a
// row here and a case in applyFlasherOption, whose default branch drops the value of a code it
// does not know.
constexpr OptionEntry kOptionTable[] = {
    {"-b", kOptionBaud},     {"-p", kOptionPort},     {"-f", kOptionFlashFile},
    {"-h", kOptionHelp},     {"-s", kOptionSafeboot}, {"-v", kOptionVerbosity},
    {"-R", kOptionReset},    {"-a", kOptionAutoBaud}, {"-U", kOptionCheckUpdate},
    {"-e", kOptionEraseAll}, {"--help", kOptionHelp},
};

std::string programName = "gnssflash";
// Parsing clears this flag; a direct call of applyFlasherOption after a parse that took an image
// fills the second image name.
bool imageSeen = false;

// The C library's leading-integer reading: blanks and a sign, digits up to the first other
// character, 0 without digits.
long leadingNumber(const char* text) {
    return std::strtol(text, nullptr, 10);
}

// Reading stops at the colon, so "9600:19200" gives 9600, and a caller can pass a pointer into the
// middle of the rate list.
uint32_t leadingRate(const char* text) {
    return static_cast<uint32_t>(leadingNumber(text));
}

}  // namespace

void setFlasherProgramName(const char* name) {
    programName = name;
}

// The whole word has to match, including case: "-r" and "-b9600" both give kOptionNone.
int lookupFlasherOption(const std::string& text) {
    for (const OptionEntry& entry : kOptionTable)
        if (text == entry.text)
            return entry.code;
    return kOptionNone;
}

void applyFlasherOption(int code, const std::string& text, FlasherOptions& options) {
    switch (code) {
        case kOptionBaud: {
            options.baudRate = leadingRate(text.c_str());
            // Missing rates repeat the last one given: "9600:19200" yields 9600/19200/19200, and a
            // lone "115200" sets all three, which replaces the 230400 default for the update too.
            const size_t first = text.find(':');
            if (first == std::string::npos) {
                options.safebootBaudRate = options.updateBaudRate = options.baudRate;
                break;
            }
            options.safebootBaudRate = leadingRate(text.c_str() + first + 1);
            const size_t second = text.find(':', first + 1);
            options.updateBaudRate = second == std::string::npos
                                         ? options.safebootBaudRate
                                         : leadingRate(text.c_str() + second + 1);
            break;
        }
        case kOptionPort:
            options.portName = text;
            break;
        case kOptionFlashFile:
            options.flashDefinitionFile = text;
            break;
        case kOptionImage:
            // The first plain argument becomes the main image and the next the second; a further
            // one overwrites the second.
            if (!imageSeen)
                options.imageFile = text;
            else
                options.secondImageFile = text;
            imageSeen = true;
            break;
        case kOptionSafeboot:
            // Any nonzero number switches a flag on. Text without leading digits reads as 0 and
            // switches it off.
            options.enterSafeboot = leadingNumber(text.c_str()) != 0;
            break;
        case kOptionAutoBaud:
            options.autoBaud = leadingNumber(text.c_str()) != 0;
            break;
        case kOptionCheckUpdate:
            options.checkUpdate = leadingNumber(text.c_str()) != 0;
            break;
        case kOptionReset:
            options.resetAfterUpdate = leadingNumber(text.c_str()) != 0;
            break;
        case kOptionEraseAll:
            options.eraseAll = leadingNumber(text.c_str()) != 0;
            break;
        case kOptionVerbosity:
            options.verbosity = static_cast<int32_t>(leadingNumber(text.c_str()));
            break;
        default:
            break;
    }
}

// False means that the program should stop, which covers a request for help as well as an unknown
// option. With no arguments at all, the caller's options are left untouched.
bool parseFlasherOptions(int argc, const char* const* argv, FlasherOptions& options) {
    if (argc < 2) {
        printFlasherUsage();
        return false;
    }
    options = FlasherOptions{};
    imageSeen = false;
    int pending = kOptionNone;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        // The dash test comes before the check for a waiting code, so a value cannot start with a
        // dash. In "-p -b 9600" the port keeps its default and 9600 goes to the baud rate.
        if (argument.starts_with("-")) {
            const int code = lookupFlasherOption(argument);
            if (code == kOptionNone) {
                std::printf("Unknown Argument: %s\n", argument.c_str());
                printFlasherUsage();
                return false;
            }
            if (code == kOptionHelp) {
                printFlasherUsage();
                return false;
            }
            pending = code;
            continue;
        }
        // In "-s 0 fw.bin" the 0 goes to the safeboot flag; clearing the code afterwards lets
        // fw.bin count as an image.
        applyFlasherOption(pending != kOptionNone ? pending : kOptionImage, argument, options);
        pending = kOptionNone;
    }
    return true;
}

void printFlasherUsage() {
    static const char* const kLines[] = {
        "",
        "    options:",
        "     --help:  display this message",
        "     -f:      define flash definition filename",
        "     -b:      switch baudrate to specified value [bit/s]",
        "              secondary baudrate after colon is used after safeboot",
        "              third baudrate after second colon is used during update",
        "              defaults as in sample line",
        "     -p:      choose  port",
        "              default: COM1",
        "              COMy          - serial (RS232) port y",
        "              I2C[y[:0xaa]] - aardvark I2C device y (default 0),",
        "                              slave address aa (default 0x42)",
        "              SPI[y]        - aardvark SPI device y (default 0),",
        "              host:port     - network, e.g. thru comtrol devicemaster,",
        "     -s:      enter safeboot before updating (default 1)",
        "     -v:      verbose mode on (1), including acknowledge dump (2)",
        "              or off (default 0)",
        "     -a:      perform autobauding (1), no autobauding (0) (default 0)",
        "     -U:      only update FW if magic or version string don't match (1)",
        "              update anyhow (0) (default 0)",
        "     -e:      erase whole flash (1) or only region to fit image (0) (default 1)",
        "     -R:      reset after update completion (default 1)",
    };
    std::printf(
        "%s [-p COMx] [-b 9600[:9600[:230400]]] [-f flash.txt] [-s 1] [-e 1] [-v 0] [-a 0] "
        "[-U 0] [-R 1] [FLASHxx_ROMxx_MOD-xx.bin] [FLASHsafe_ROMxx.bin]\n",
        programName.c_str());
    for (const char* line : kLines)
        std::printf("%s\n", line);
}

void printFlasherSettings(const FlasherOptions& o) {
    std::printf("----------CMD line arguments-----------\n");
    std::printf("File:  %s\n", o.imageFile.c_str());
    std::printf("File2: %s\n", o.secondImageFile.c_str());
    std::printf("Flash: %s\n",
                o.flashDefinitionFile.empty() ? "<compiled-in>" : o.flashDefinitionFile.c_str());
    std::printf("Port:  %s\n", o.portName.c_str());
    std::printf("Baud:  %u/%u/%u\n", o.baudRate, o.safebootBaudRate, o.updateBaudRate);
    std::printf("SB:    %d\n", o.enterSafeboot ? 1 : 0);
    std::printf("Reset: %d\n", o.resetAfterUpdate ? 1 : 0);
    std::printf("AutoBd:%d\n", o.autoBaud ? 1 : 0);
    std::printf("ChkUp: %d\n", o.checkUpdate ? 1 : 0);
    std::printf("Verb:  %d\n", static_cast<int>(o.verbosity));
    std::printf("ErAll: %d\n", o.eraseAll ? 1 : 0);
    std::printf("---------------------------------------\n");
    // Redirected output is buffered, so the flush makes the block visible before the long update
    // starts.
    std::fflush(stdout);
}
