/*
 * Turns the command line into an EepromOptions and prints the usage text. Long options share one
 * range of integers with the short ones: a field's key is added to a base that tells a given value
 * from an automatic one, and the parsing loop subtracts the base again. Options take effect in the
 * order given, so a later value for the same field or file replaces an earlier one.
 */
#include "eepromoptions.h"

#include <getopt.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "optioncode.h"

namespace {

// Both bases lie above the character codes of the short options, and the key range is far smaller
// than the gap between them: --hw returns 1001, --CPU 2002.
constexpr int kValueOption = 1000;      // + key: --type etc.
constexpr int kAutomaticOption = 2000;  // + key: --CPU etc.
// Page 3 answers at the base address + 3, which must still fit in seven bits: the highest base is
// 124, with page 3 at 127.
constexpr int kMaxSlaveAddress = 0x7F - 3;

std::vector<option> long_options() {
    // Kept in FieldKey order, because the index becomes the key. Long names are case-sensitive:
    // --cpu takes a value, --CPU has it computed.
    static const char* const kValueNames[kFieldCount] = {"type", "hw",  "cpu",  "mac", "mod",
                                                         "wlan", "gps", "conn", "sd",  "poe",
                                                         "ser",  "dsl", "case", "tst"};
    std::vector<option> options;
    for (int key = 0; key < kFieldCount; ++key)
        options.push_back({kValueNames[key], required_argument, nullptr, kValueOption + key});
    // These five match the cases in BoardInfo::computeAutomaticFields. A key added here without a
    // case there would keep its argument as its value.
    options.push_back({"CPU", no_argument, nullptr, kAutomaticOption + kCpu});
    options.push_back({"MAC", no_argument, nullptr, kAutomaticOption + kMac});
    options.push_back({"MOD", required_argument, nullptr, kAutomaticOption + kMod});
    options.push_back({"WLAN", required_argument, nullptr, kAutomaticOption + kWlan});
    options.push_back({"SD", required_argument, nullptr, kAutomaticOption + kSd});
    // getopt_long recognizes the end of the table by this zero entry.
    options.push_back({nullptr, 0, nullptr, 0});
    return options;
}

// Decimal only: "84" is accepted, while "0x54" stops at the x and is refused. A number too large
// for long comes back from strtol as the largest long and fails the range test.
std::optional<int> slave_address(const char* text) {
    char* end = nullptr;
    const long address = strtol(text, &end, 10);
    // Empty text needs its own test: strtol leaves end on the terminating NUL there, just as it
    // does after a complete number.
    if (*text == '\0' || *end != '\0' || address < 0 || address > kMaxSlaveAddress)
        return std::nullopt;
    return static_cast<int>(address);
}

}  // namespace

std::optional<EepromOptions> parse_eeprom_options(int argc, char** argv) {
    if (argc < 2)
        return std::nullopt;
    EepromOptions options;
    const std::vector<option> longOptions = long_options();
    int c = 0;
    // A colon marks an option with a required argument, so optarg is set in those cases. -h has no
    // case of its own and ends in default like an unknown option, which leads to the usage text.
    while ((c = getopt_long(argc, argv, "a:cdf:Fho:qrRS:s:t:T:v:wWx", longOptions.data(),
                            nullptr)) != -1) {
        // The larger base must be tested first, since codes from 2000 up would also pass the test
        // for kValueOption.
        if (c >= kAutomaticOption) {
            // --CPU and --MAC take no argument and leave optarg null, which cannot be turned into
            // a string.
            options.fields.markAutomatic(c - kAutomaticOption, optarg != nullptr ? optarg : "");
            continue;
        }
        if (c >= kValueOption) {
            options.fields.set(c - kValueOption, optarg);
            continue;
        }
        switch (c) {
            case 'a': {
                const std::optional<int> address = slave_address(optarg);
                if (!address) {
                    fprintf(stderr, "Not an I2C address (decimal): %s\n", optarg);
                    return std::nullopt;
                }
                options.baseAddress = *address;
                break;
            }
            case 'c':
                options.clear = true;
                break;
            case 'd':
                options.debug = true;
                break;
            case 'f':
                // An empty file name or key counts as not given, because the steps test these
                // strings with empty().
                options.inputFile = optarg;
                break;
            case 'F':
                options.writeData = true;
                break;
            case 'o':
                options.outputFile = optarg;
                break;
            case 'q':
                options.quiet = true;
                break;
            case 'r':
                options.read = true;
                break;
            case 'R':
                options.readAsBase = true;
                break;
            case 'S':
                options.selectKey = optarg;
                break;
            case 's':
                options.signKey = optarg;
                break;
            case 't':
                // Held in an optional, so an empty text still counts as given and TST becomes the
                // date and a comma.
                options.testText = optarg;
                break;
            case 'T':
                // Gets the fields as set so far, so the place of -T among the field options
                // matters.
                apply_option_code(optarg, options.fields);
                break;
            case 'v':
                options.verifyKey = optarg;
                break;
            case 'w':
                // -w also makes EepromTool::writeEeprom run; -W ends at the data file unless -f,
                // -F or -w is given too.
                options.compose = true;
                break;
            case 'W':
                options.composeToFile = true;
                break;
            case 'x':
                options.hexDump = true;
                break;
            default:
                return std::nullopt;
        }
    }
    return options;
}

void print_eeprom_usage(const char* program) {
    printf(
        "Usage: %s [-cdFhqrRw] [-a addr] [-f file] [-o file] [-s key] [-S key] [-t text] "
        "[-v key] [-W file] [--FIELD value]\n",
        program);
    for (const char* line :
         {"\t-c\tClear EEPROM", "\t-d\tDebug mode, log internal states", "\t-h\tShow this help",
          "\t-q\tQuiet, do not output anything", "\t-r\tRead EEPROM data",
          "\t-R\tRead EEPROM data and use as base for write", "\t-a addr\tAddress of page to use",
          "\t-f file\tFile to write into EEPROM",
          "\t-F\tWrite data into EEPROM (e.g. data read with -r)",
          "\t-o file\tWrite data to outfile. Use - for stdout.",
          "\t\tDifference between '-o -' and no output file:",
          "\t\tInfo about verification is not printed when '-q -o -' is given",
          "\t-s key\tPrivate key to sign data", "\t-S key\tOnly print data line containing key",
          "\t-t text\tWrite text to TST field (after current date)",
          "\t-v key\tPublic key to check signature",
          "\t-w\tWrite data passed via --FIELD arguments to EEPROM",
          "\t-W\tWrite data passed via --FIELD to file", "\t--FIELD\tpossible fields to fill in:"})
        printf("%s\n", line);
    for (int key = 0; key < kFieldCount; ++key)
        printf("\t\t--%s\n", EepromFields::keyName(key));
    printf("Examples:\n");
    printf("%s -f file -s key : write file and sign data (max 768 bytes)\n", program);
    printf("%s -f file : write file and do not sign (max 1024 bytes)\n", program);
    printf("%s -r : read and print data\n", program);
    printf("%s -r -v key : read and print data, verify signature\n", program);
    printf(
        "%s -r -v key -q -o -: read and print data, report verification only through return "
        "value\n",
        program);
    // The step list mirrors the order of the table in EepromTool::run and has to change together
    // with it.
    for (const char* line : {"",
                             "Return value:",
                             "0 = everything OK, signature verified (if asked to to)",
                             "1 = signature verification failed",
                             "200 = this usage was shown",
                             ">200 = Some error occurred, check log file",
                             "",
                             "The program always works in this order, independent of the",
                             "order of the command line arguments. Steps are executed",
                             "if the indicated flags are given, otherwise skipped.",
                             "- Read data from EEPROM (-r)",
                             "  - Verify signature (-v)",
                             "  - Write to outfile (-o) or tempfile (otherwise)",
                             "- Clear EEPROM (-c)",
                             "- Read input file (-f)",
                             "  - Write to outfile (-o) or tempfile (otherwise)",
                             "- Create data from --fields (-w, -W)",
                             "  - Write to outfile (-o) or tempfile (otherwise)",
                             "- Sign data (-s)",
                             "  - Append to outfile (-o) or tempfile (otherwise)",
                             "- Write to EEPROM (-f, -F, -w)",
                             "  - use data from outfile (-o) or tempfile (otherwise)"})
        printf("%s\n", line);
}
