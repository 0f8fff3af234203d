/*
 * Turns text from the proc files and the kernel command line into small values without opening a
 * file itself. Text that does not fit is no error here: the result is then an empty optional, an
 * empty string, an unknown kind or -1, and the caller decides what that means.
 */
#include "procfiles.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t kMaxRootDevice = 31;
constexpr size_t kMaxPartitionName = 199;

// The opening quote ties the match to the start of the name, and the missing closing quote lets
// longer names such as "Kernel2" match too.
struct KindName {
    PartKind kind;
    const char* search;  // as "/proc/mtd" shows it, quote included
};

// First match wins, so "Bstrm-U-Boot" cannot be taken for "U-Boot".
constexpr KindName kKinds[] = {
    {kKindUBoot, "\"U-Boot"}, {kKindKernel, "\"Kernel"},           {kKindNvram, "\"NVRAM"},
    {kKindFpga, "\"FPGA"},    {kKindBootstream, "\"Bstrm-U-Boot"},
};

// Cuts the next field off the front of text, so repeated calls walk along the line; the result
// points into the caller's buffer. From "/dev/mtdblock4 / jffs2" it returns the device and leaves
// " / jffs2".
std::string_view nextField(std::string_view& text) {
    size_t start = text.find_first_not_of(" \t\n");
    if (start == std::string_view::npos) {
        text = {};
        return {};
    }
    text.remove_prefix(start);
    size_t end = text.find_first_of(" \t\n");
    std::string_view field = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end);
    return field;
}

bool isOctal(char c) {
    return c >= '0' && c <= '7';
}

// Mount tables write blanks inside names as octal escapes: \040 gives 4 << 3 = 32, a space. A
// backslash without three octal digits after it is kept as it is.
std::string decodeMountField(std::string_view field) {
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && isOctal(field[i + 1]) &&
            isOctal(field[i + 2]) && isOctal(field[i + 3])) {
            out += static_cast<char>(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) |
                                     (field[i + 3] - '0'));
            // Together with the loop's own step this passes all four characters of the escape.
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

}  // namespace

// A line such as mtd3: 00400000 00020000 "Kernel" gives number 3, both sizes read as hex, and the
// name with its quotes, as partKindOf expects. The heading line does not start with "mtd" and
// yields nothing. The 199 in the format must match kMaxPartitionName, and the name ends at the
// first blank.
std::optional<ProcMtdEntry> parseProcMtdLine(const std::string& line) {
    unsigned number = 0;
    unsigned long long size = 0;
    unsigned long long eraseSize = 0;
    char name[kMaxPartitionName + 1] = {};
    if (std::sscanf(line.c_str(), "mtd%u: %llx %llx %199s", &number, &size, &eraseSize, name) < 4)
        return std::nullopt;
    return ProcMtdEntry{number, size, eraseSize, name};
}

PartKind partKindOf(std::string_view name) {
    for (const KindName& kind : kKinds)
        if (name.starts_with(kind.search))
            return kind.kind;
    return kKindUnknown;
}

const char* partKindName(PartKind kind) {
    // The + 1 drops the opening quote that is there for searching only.
    for (const KindName& entry : kKinds)
        if (entry.kind == kind)
            return entry.search + 1;
    return "Unknown";
}

std::optional<MountEntry> parseMountLine(std::string_view line) {
    std::string_view device = nextField(line);
    std::string_view mountPoint = nextField(line);
    if (device.empty() || mountPoint.empty())
        return std::nullopt;
    return MountEntry{decodeMountField(device), decodeMountField(mountPoint)};
}

std::string rootDeviceFromCmdline(std::string_view cmdline) {
    constexpr std::string_view kKey = "root=";
    size_t at = cmdline.find(kKey);
    if (at == std::string_view::npos)
        return "";
    std::string_view rest = cmdline.substr(at + kKey.size());
    size_t end = rest.find_first_of(" \n");
    // Without a blank after the device, end is npos and the limit of 31 characters applies.
    rest = rest.substr(0, std::min(end, kMaxRootDevice));
    return std::string(rest);
}

int32_t platformIdFromCpuinfo(std::string_view cpuinfo) {
    size_t at = cpuinfo.find("Machine ID");
    if (at == std::string_view::npos)
        return -1;
    size_t lineEnd = cpuinfo.find('\n', at);
    // The copy supplies the terminating zero that strtol needs and confines the search for the
    // colon to this line.
    std::string line(
        cpuinfo.substr(at, lineEnd == std::string_view::npos ? lineEnd : lineEnd - at));
    size_t colon = line.find(':');
    if (colon == std::string::npos)
        return -1;
    const char* digits = line.c_str() + colon + 1;
    char* end = nullptr;
    errno = 0;
    long value = std::strtol(digits, &end, 10);
    // Missing digits, overflow and negative numbers all become -1, which no entry of
    // isOobAtomicPlatform matches.
    if (end == digits || errno == ERANGE || value < 0 || value > INT32_MAX)
        return -1;
    return static_cast<int32_t>(value);
}

// Both ends of the ranges belong to them: 2519 is in, 2520 is not.
bool isOobAtomicPlatform(int32_t id) {
    return (id >= 2516 && id <= 2519) || (id >= 3346 && id <= 3349) || id == 3419 || id == 3737 ||
           id == 3893 || id == 3894 || id == 3917 || id == 3918;
}
