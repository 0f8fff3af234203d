// regpoke: shows and sets memory-mapped registers of the SoC by name.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "physicalmemory.h"
#include "registertable.h"

namespace {

constexpr const char* kCpuName = "i.MX6";
constexpr const char* kVersion = "2017.04";
constexpr int kBitsPerGroup = 8;

void usage(const char* program) {
    printf(
        "%s for %s CPU (version %s)\nUsage: %s                - to dump all known registers\n"
        "       %s <name>         - to dump named register\n"
        "       %s <name> <value> - to set named register to value (in hex format)\n",
        program, kCpuName, kVersion, program, program, program);
}

// The table holds upper-case names only, so this lets the user type them in either case.
std::string upper(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return text;
}

// A hexadecimal word ("0x" allowed); nothing for other text or values over 32 bits.
std::optional<uint32_t> parse_hex_word(const std::string& text) {
    // The prefix is skipped only if something follows it. A bare "0x" is read from its start and
    // fails at the x.
    size_t start = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X') ? 2 : 0;
    if (start == text.size())
        return std::nullopt;
    uint64_t value = 0;
    for (size_t i = start; i < text.size(); ++i) {
        const char c = text[i];
        int digit = 0;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return std::nullopt;
        value = value * 16 + static_cast<uint64_t>(digit);
        // Testing after each digit keeps the value within 32 bits before the next multiplication,
        // so the 64-bit sum cannot overflow however long the text is. Leading zeros do no harm.
        if (value > UINT32_MAX)
            return std::nullopt;
    }
    return static_cast<uint32_t>(value);
}

// Prints rows one after another, a header only where the register changes.
class RegisterDumper {
  public:
    explicit RegisterDumper(PhysicalMemory& memory) : memory_(memory) {}

    bool dump(const RegisterRow& row) {
        // Rows of one register must be neighbours in the table to share a header; a row of another
        // address in between causes a new read and a new header.
        if (row.address != lastAddress_)
            headerNeeded_ = true;
        if (headerNeeded_ && !printHeader(row))
            return false;
        if (!row.wholeRegister())
            printField(row);
        return true;
    }

  private:
    bool printHeader(const RegisterRow& row) {
        std::unique_ptr<MappedWord> word = memory_.map(row.address);
        if (!word)
            return false;
        // The word is read once per header. The field rows below it are cut from this stored
        // value, so they all show the same moment even if the register changes meanwhile.
        value_ = word->read();
        // Set only after the mapping succeeded, so a failed row never counts as printed.
        lastAddress_ = row.address;
        headerNeeded_ = false;
        printf("\n%s\n", row.text.c_str());
        printf("%-24s 0x%08x  -> ", row.name.c_str(), value_);
        for (int bit = 31; bit >= 0; --bit) {
            putchar((value_ >> bit) & 1 ? '1' : '0');
            // Puts a blank after bits 24, 16 and 8, which gives four groups of eight.
            if (bit > 0 && bit % kBitsPerGroup == 0)
                putchar(' ');
        }
        putchar('\n');
        return true;
    }

    void printField(const RegisterRow& row) const {
        // The mask applies after the shift, so it is written right-aligned: shift 4 and mask 0x3
        // take bits 4 and 5, and 0x30 yields 3.
        const uint32_t field = (value_ >> row.shift) & row.mask;
        printf("%-25s  ", row.name.c_str());
        if (row.format == 'x')
            printf("%8x", field);
        else if (row.format == '<')
            printf("%8u", field < 32 ? 1u << field : 0u);
        else
            printf("%8u", field);
        printf("  %s\n", row.text.c_str());
    }

    PhysicalMemory& memory_;
    uint32_t lastAddress_ = 0;
    uint32_t value_ = 0;
    // Starts true so that the first row gets a header even if its address equals the initial
    // lastAddress_ of 0.
    bool headerNeeded_ = true;
};

// Matches any part of a name, and the empty pattern matches every row. The first register that
// cannot be mapped ends the dump with a failure.
int dump_matching(const std::string& pattern) {
    PhysicalMemory memory(false);
    RegisterDumper dumper(memory);
    bool matched = false;
    for (const RegisterRow& row : register_table()) {
        if (row.name.find(pattern) == std::string::npos)
            continue;
        matched = true;
        if (!dumper.dump(row))
            return EXIT_FAILURE;
    }
    if (!matched) {
        printf("No matching register found\n");
        return EXIT_FAILURE;
    }
    return EXIT_SUCCESS;
}

// Needs the full name, unlike a dump, because a partial match could write to the wrong register.
// Name and value are both checked before the device is opened for writing.
int set_register(const std::string& name, const std::string& valueText) {
    const RegisterRow* target = nullptr;
    int matches = 0;
    for (const RegisterRow& row : register_table())
        if (row.name == name) {
            target = &row;
            ++matches;
        }
    if (matches != 1) {
        printf("No or more than one matching register found\n");
        return EXIT_FAILURE;
    }
    const std::optional<uint32_t> value = parse_hex_word(valueText);
    if (!value) {
        fprintf(stderr, "Not a 32-bit hexadecimal value: %s\n", valueText.c_str());
        return EXIT_FAILURE;
    }
    PhysicalMemory memory(true);
    std::unique_ptr<MappedWord> word = memory.map(target->address);
    if (!word)
        return EXIT_FAILURE;
    // Only the bits of the field change: with mask 0xF, shift 8 and value 3, a word of 0x12345678
    // becomes 0x12345378. Value bits outside the mask are dropped. For a whole register nothing of
    // the old word remains.
    const uint32_t fieldMask = target->mask << target->shift;
    const uint32_t updated =
        (word->read() & ~fieldMask) | ((*value & target->mask) << target->shift);
    printf("Wrote 0x%08x at 0x%08x (virt: 0x%08" PRIxPTR ").\n", updated, target->address,
           word->virtualAddress());
    word->write(updated);
    return EXIT_SUCCESS;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 1)
        return dump_matching("");
    if (argc > 3) {
        usage(argv[0]);
        return EXIT_FAILURE;
    }
    // Converted before the help test, so "-h" and "--help" are compared in upper case too.
    const std::string name = upper(argv[1]);
    if (name == "-H" || name == "--HELP") {
        usage(argv[0]);
        return EXIT_SUCCESS;
    }
    // The value keeps its case, since parse_hex_word takes both.
    return argc == 2 ? dump_matching(name) : set_register(name, argv[2]);
}
