/*
 * Gathers the values of automatic fields from the running board. computeAutomaticFields takes the
 * list or prefix stored in a field, hands it to the method for that key and stores the result in
 * the same field, so a second run would take the results for lists. The methods read files below
 * root_, ask the kernel through an ioctl, or run board commands through a shell. A source that
 * yields nothing does not stop the run: "-" takes its place, or 0 for the processor count.
 */
#include "boardinfo.h"

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

namespace {

constexpr size_t kMaxListNames = 3;
constexpr size_t kHardwareAddressBytes = 6;
constexpr int kFirstWlanUsbPort = 4;
constexpr auto kUsbPowerSettle = std::chrono::seconds(2);
constexpr const char* kNoValue = "-";

std::string join(const std::vector<std::string>& parts) {
    std::string joined;
    for (const std::string& part : parts)
        joined += (joined.empty() ? "" : ",") + part;
    return joined;
}

std::string without_line_ends(std::string text) {
    std::string kept;
    for (const char c : text)
        if (c != '\n' && c != '\r')
            kept += c;
    return kept;
}

// The first line of a command's output that begins with `prefix`; empty when none.
std::string first_line_with(const std::string& command, const std::string& prefix) {
    FILE* output = popen(command.c_str(), "r");
    if (output == nullptr)
        return "";
    char line[256];
    std::string found;
    // Reading goes on after a match, so the command can finish its output instead of writing into
    // a closed pipe.
    while (fgets(line, sizeof(line), output) != nullptr)
        if (found.empty() && strncmp(line, prefix.c_str(), prefix.size()) == 0)
            found = without_line_ends(line);
    pclose(output);
    return found;
}

void switch_usb_supply_override(int port, int on) {
    const std::string command =
        "gpio usb" + std::to_string(port) + "_5ven_over " + std::to_string(on);
    if (system(command.c_str()) != 0)
        fprintf(stderr, "Command failed: %s\n", command.c_str());
}

}  // namespace

// "a,b,c,d" gives a, b and c; the rest is dropped. An empty list gives one empty name, not an
// empty vector.
std::vector<std::string> split_list(const std::string& list) {
    std::vector<std::string> names;
    size_t start = 0;
    while (names.size() < kMaxListNames) {
        const size_t comma = list.find(',', start);
        // For the last name comma is npos, so the count reaches past the end and substr stops at
        // the end of the string.
        names.push_back(list.substr(start, comma - start));
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    return names;
}

BoardInfo::BoardInfo() {
    const char* root = getenv("EEPROMTOOL_ROOT");
    // A std::string cannot be built from a null pointer; the empty root leaves the absolute paths
    // as they are.
    root_ = root != nullptr ? root : "";
}

void BoardInfo::computeAutomaticFields(EepromFields& fields) const {
    for (int key = 0; key < kFieldCount; ++key) {
        if (fields[key].state != FieldState::kAutomatic)
            continue;
        // Refers to the field's own text, which markAutomatic overwrites only after the new value
        // is complete.
        const std::string& source = fields[key].text;
        switch (key) {
            case kCpu:
                fields.markAutomatic(key, processorCount());
                break;
            case kMac:
                fields.markAutomatic(key, hardwareAddress("eth0"));
                break;
            case kMod:
                fields.markAutomatic(key, modemIdentities(split_list(source)));
                break;
            case kWlan:
                fields.markAutomatic(key, wlanAddresses(split_list(source)));
                break;
            case kSd:
                fields.markAutomatic(key, sdIdentifier(source));
                break;
            default:
                break;
        }
    }
}

std::string BoardInfo::processorCount() const {
    std::ifstream cpuinfo(path("/proc/cpuinfo"));
    int count = 0;
    for (std::string line; std::getline(cpuinfo, line);)
        if (line.rfind("processor", 0) == 0)
            ++count;
    return std::to_string(count);
}

std::string BoardInfo::hardwareAddress(const std::string& interface) const {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return kNoValue;
    struct ifreq request;
    memset(&request, 0, sizeof(request));
    // The zeroed request and the limit of IFNAMSIZ - 1 keep the name NUL-terminated; a longer name
    // is cut.
    strncpy(request.ifr_name, interface.c_str(), IFNAMSIZ - 1);
    const bool known = ioctl(fd, SIOCGIFHWADDR, &request) == 0;
    close(fd);
    if (!known)
        return kNoValue;
    char digits[2 * kHardwareAddressBytes + 1];
    // Each call writes two digits and a NUL that the next call overwrites; the last NUL lands at
    // index 12. The cast keeps a byte such as 0x9c from being sign-extended to ffffff9c.
    for (size_t i = 0; i < kHardwareAddressBytes; ++i)
        snprintf(digits + 2 * i, 3, "%02x",
                 static_cast<unsigned char>(request.ifr_hwaddr.sa_data[i]));
    return digits;
}

std::string BoardInfo::modemIdentities(const std::vector<std::string>& names) const {
    std::vector<std::string> entries;
    for (size_t i = 0; i < names.size(); ++i) {
        // The command counts from 1, so names[0] belongs to "show id 1".
        const std::string line = first_line_with("show id " + std::to_string(i + 1), "IMEI");
        const size_t digit = line.find_first_of("0123456789");
        // For the name "m1", a line "IMEI: 123" gives "m1-123"; without such a line the entry is
        // "m1--".
        entries.push_back(names[i] + "-" +
                          (digit == std::string::npos ? kNoValue : line.substr(digit)));
    }
    return join(entries);
}

// A card whose interface is missing gets its USB port's supply switched (override off) and
// time to appear; the ports switched are set back afterwards.
std::string BoardInfo::wlanAddresses(const std::vector<std::string>& names) const {
    std::vector<std::string> entries;
    std::vector<int> switched;
    for (size_t i = 0; i < names.size(); ++i) {
        const std::string interface = "wlan" + std::to_string(i);
        struct stat status;
        if (stat(path("/sys/class/net/" + interface).c_str(), &status) != 0) {
            // wlan0, wlan1 and wlan2 map to ports 4, 2 and 0. The three-name limit of split_list
            // keeps the port from going negative.
            const int port = kFirstWlanUsbPort - 2 * static_cast<int>(i);
            switch_usb_supply_override(port, 0);
            switched.push_back(port);
            // The wait is paid per missing interface, so three missing cards take about six
            // seconds.
            std::this_thread::sleep_for(kUsbPowerSettle);
        }
        entries.push_back(names[i] + "-" + hardwareAddress(interface));
    }
    for (const int port : switched)
        switch_usb_supply_override(port, 1);
    return join(entries);
}

std::string BoardInfo::sdIdentifier(const std::string& prefix) const {
    std::ifstream cid(path("/sys/block/mmcblk1/device/cid"));
    std::string identifier =
        cid ? without_line_ends(std::string(std::istreambuf_iterator<char>(cid), {})) : kNoValue;
    return prefix.empty() ? identifier : prefix + "," + identifier;
}
