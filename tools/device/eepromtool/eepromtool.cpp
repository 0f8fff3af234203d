/*
 * Carries out the command line as a fixed chain of steps around one data file. run computes the
 * automatic fields, opens the file and calls the steps in turn; a step whose options are absent
 * returns kExitOk at once, and the first other status ends the run. Reading, the input file and
 * composing put data into data_, signing pads it and adds the signature, and writing sends the
 * whole content to the EEPROM. Composing takes its text from options_.fields, which parsing may
 * first fill from the data read.
 */
#include "eepromtool.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>

#include "boardinfo.h"
#include "records.h"
#include "signature.h"

namespace {

constexpr size_t kHexDumpBytesPerLine = 16;
constexpr char kErased = '\xFF';

std::string today() {
    const time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    char date[16];
    strftime(date, sizeof(date), "%Y-%m-%d", &local);
    return date;
}

void hex_dump(const std::string& data) {
    for (size_t line = 0; line < data.size(); line += kHexDumpBytesPerLine) {
        std::string characters;
        // Runs over all 16 columns even on a short last line, so the text column stays aligned: 20
        // bytes give a second line of 4 values and 12 blanks.
        for (size_t i = 0; i < kHexDumpBytesPerLine; ++i) {
            if (line + i < data.size()) {
                const auto byte = static_cast<unsigned char>(data[line + i]);
                printf("%02x ", byte);
                characters += byte >= 0x20 && byte < 0x7F ? static_cast<char>(byte) : '.';
            } else {
                printf("   ");
            }
            if (i % 4 == 3)
                putchar(' ');
            if (i % 8 == 7)
                putchar(' ');
        }
        printf("  %s\n", characters.c_str());
    }
}

}  // namespace

// Members are initialized in the order the class declares them, so options_ must be declared
// before eeprom_, which reads the address from it.
EepromTool::EepromTool(EepromOptions options)
    : options_(std::move(options)), eeprom_(options_.baseAddress) {}

void EepromTool::step(const char* name) const {
    if (options_.debug)
        printf("## %s\n", name);
}

int EepromTool::run() {
    step("Compute automatic fields");
    BoardInfo().computeAutomaticFields(options_.fields);
    if (!data_.open(options_.outputFile))
        return kExitDataFileError;
    // The order matters: reading comes before clearing, so -r -c still saves the old data, and
    // signing comes after the last step that adds data.
    for (int (EepromTool::*next)() :
         {&EepromTool::readEeprom, &EepromTool::parseDataFile, &EepromTool::clearEeprom,
          &EepromTool::addInputFile, &EepromTool::composeRecords, &EepromTool::signData,
          &EepromTool::writeEeprom}) {
        const int status = (this->*next)();
        if (status != kExitOk)
            return status;
    }
    // A failed verification does not stop the later steps; it only decides the exit status once
    // they have succeeded.
    return verificationFailed_ ? kExitNotVerified : kExitOk;
}

int EepromTool::readEeprom() {
    if (!options_.read && !options_.readAsBase)
        return kExitOk;
    step("Read EEPROM");
    const std::optional<std::string> data = eeprom_.readData();
    if (!data) {
        fprintf(stderr, "readblob failed\n");
        return kExitEepromError;
    }
    if (!options_.verifyKey.empty()) {
        step("Verify signature");
        const std::optional<std::string> signature = eeprom_.readPage(kSignaturePage);
        if (!signature) {
            fprintf(stderr, "readblob failed\n");
            return kExitEepromError;
        }
        // The data is checked as readData returns it, without the 0xFF padding, which is the form
        // signData signs.
        verificationFailed_ = !verify_data(options_.verifyKey, *data, *signature);
        if (!options_.quiet)
            printf(verificationFailed_ ? "-- Verification failed --\n"
                                       : "++ Verification succeeded ++\n");
    }
    step("Write data file");
    // Drops what the -o file held before; the input file and composed records are then added after
    // this data.
    if (!data_.replace(*data)) {
        fprintf(stderr, "Cannot write data file: %s\n", strerror(errno));
        return kExitDataFileError;
    }
    // With -S, parseDataFile prints the chosen values instead of the whole data.
    if (options_.selectKey.empty() && !options_.quiet)
        printData(*data);
    return kExitOk;
}

void EepromTool::printData(const std::string& data) const {
    if (options_.debug)
        printf("Data (%zu bytes):\n", data.size());
    if (options_.hexDump) {
        hex_dump(data);
        return;
    }
    fwrite(data.data(), 1, data.size(), stdout);
    putchar('\n');
}

int EepromTool::parseDataFile() {
    if (!options_.readAsBase && options_.selectKey.empty())
        return kExitOk;
    step("Parse data file");
    // Without -r or -R this is whatever the -o file already held. Standard output cannot be read
    // back, so -S or -R with "-o -" ends here.
    const std::optional<std::string> data = data_.content();
    if (!data) {
        fprintf(stderr, "Cannot read data file back: %s\n", strerror(errno));
        return kExitDataFileError;
    }
    const std::vector<EepromRecord> records = parse_records(*data);
    // Prints each record with the key, not just the first, and does so even with -q.
    if (!options_.selectKey.empty())
        for (const EepromRecord& record : records)
            if (record.key == options_.selectKey)
                printf("%s\n", record.value.c_str());
    // Has to happen before composeRecords, which then writes the read values along with those from
    // the options.
    if (options_.readAsBase)
        options_.fields.fillFrom(records);
    return kExitOk;
}

int EepromTool::clearEeprom() {
    if (!options_.clear)
        return kExitOk;
    step("Clear EEPROM");
    return eeprom_.clear() ? kExitOk : kExitEepromError;
}

int EepromTool::addInputFile() {
    if (options_.inputFile.empty())
        return kExitOk;
    step("Read input file");
    std::ifstream input(options_.inputFile, std::ios::binary);
    if (!input) {
        fprintf(stderr, "Cannot read input file: %s\n", strerror(errno));
        return kExitInputError;
    }
    // Stream buffer iterators take the bytes as they are, whereas formatted reading would skip
    // white space.
    const std::string content{std::istreambuf_iterator<char>(input), {}};
    if (input.bad()) {
        fprintf(stderr, "Cannot read input file: %s\n", strerror(errno));
        return kExitInputError;
    }
    if (!data_.append(content)) {
        fprintf(stderr, "Cannot write data file: %s\n", strerror(errno));
        return kExitDataFileError;
    }
    return kExitOk;
}

int EepromTool::composeRecords() {
    if (!options_.compose && !options_.composeToFile)
        return kExitOk;
    step("Compose records");
    // Replaces a TST value from an option or from the records read.
    if (options_.testText)
        options_.fields.set(kTst, today() + "," + *options_.testText);
    // With -R the read records are the fields' base: they are composed anew, not repeated.
    const std::string records = options_.fields.compose();
    if (!(options_.readAsBase ? data_.replace(records) : data_.append(records))) {
        fprintf(stderr, "Cannot write data file: %s\n", strerror(errno));
        return kExitDataFileError;
    }
    return kExitOk;
}

// Refused before anything is written: data the signature page would overwrite, data the read
// would cut at a 0xFF byte, keys whose signature does not fill page 3 exactly.
int EepromTool::signData() {
    if (options_.signKey.empty())
        return kExitOk;
    step("Sign data");
    const std::optional<std::string> data = data_.content();
    if (!data) {
        fprintf(stderr, "Cannot read data file back: %s\n", strerror(errno));
        return kExitSigningError;
    }
    if (data->size() > kSignedDataBytes) {
        fprintf(stderr, "Data too long to sign: %zu bytes (at most %zu)\n", data->size(),
                kSignedDataBytes);
        return kExitSigningError;
    }
    // readData cuts each page at 0xFF, so such data would come back shorter than it was signed and
    // could not be verified.
    const size_t erased = data->find(kErased);
    if (erased != std::string::npos) {
        fprintf(stderr, "Data to sign holds a 0xFF byte at offset %zu\n", erased);
        return kExitSigningError;
    }
    // Signed before padTo, so the signature covers the data without its padding.
    const std::optional<std::string> signature = sign_data(options_.signKey, *data);
    if (!signature)
        return kExitSigningError;
    // Padding puts the signature at the start of page 3: 300 bytes of data get 468 bytes of 0xFF,
    // and the signature begins at offset 768.
    if (!data_.padTo(kSignedDataBytes)) {
        fprintf(stderr, "Cannot expand output file to 768 bytes: %s\n", strerror(errno));
        return kExitSigningError;
    }
    if (!data_.writeAt(kSignedDataBytes, *signature)) {
        fprintf(stderr, "Cannot write signature to temp file\n");
        return kExitSigningError;
    }
    return kExitOk;
}

int EepromTool::writeEeprom() {
    // Signing, clearing or -W alone does not cause a write; it takes -f, -F or -w.
    if (options_.inputFile.empty() && !options_.writeData && !options_.compose)
        return kExitOk;
    step("Write EEPROM");
    const std::optional<std::string> data = data_.content();
    if (!data) {
        fprintf(stderr, "Cannot read data file back: %s\n", strerror(errno));
        return kExitDataFileError;
    }
    // Checked here because Eeprom::write would stop after 1024 bytes and report them as written.
    if (data->size() > kEepromBytes) {
        fprintf(stderr, "Data too long for the EEPROM: %zu bytes (at most %zu)\n", data->size(),
                kEepromBytes);
        return kExitDataFileError;
    }
    // Bytes behind the data are not erased here; they keep what clearEeprom or an earlier write
    // left. Signed data has been padded, so it also covers the rest of pages 0 to 2.
    const int written = eeprom_.write(*data);
    printf("Written: %d bytes\n", written);
    return written < 0 ? kExitEepromError : kExitOk;
}
