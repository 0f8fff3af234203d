// Readers of the kernel's text files: "/proc/mtd", "/proc/mounts", "/proc/cmdline" and
// "/proc/cpuinfo". Pure functions of the text, so that malformed input can be tested directly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct ProcMtdEntry {
    uint32_t number = 0;
    uint64_t size = 0;
    uint64_t eraseSize = 0;
    std::string name;  // with its opening double quote
};

struct MountEntry {
    std::string device;
    std::string mountPoint;  // octal escapes of the table decoded
};

enum PartKind : uint32_t {
    kKindUBoot = 0,
    kKindKernel = 1,
    kKindNvram = 2,
    kKindFpga = 3,
    kKindBootstream = 4,
    kKindUnknown = 5,
};

std::optional<ProcMtdEntry> parseProcMtdLine(const std::string& line);
PartKind partKindOf(std::string_view name);
const char* partKindName(PartKind kind);

std::optional<MountEntry> parseMountLine(std::string_view line);

// The device after "root=", at most 31 characters; empty when none is named.
std::string rootDeviceFromCmdline(std::string_view cmdline);

// The number after the colon of the "Machine ID" line; -1 when missing or out of range.
int32_t platformIdFromCpuinfo(std::string_view cpuinfo);
// Boards whose NAND spare area is written together with the page.
bool isOobAtomicPlatform(int32_t platformId);
