// A small table-driven command-line parser with built-in version, help and log-level options.
#pragma once

#include <cstdint>

enum CmdOptKind : uint32_t {
    kCmdOptFlag = 0,
    kCmdOptInteger = 1,
    kCmdOptText = 2,
    kCmdOptRest = 3,          // the remaining arguments, at least one
    kCmdOptRestOptional = 4,  // the remaining arguments, maybe none
    kCmdOptEnd = 5,
};

constexpr uint8_t kCmdOptPositional = 0;
constexpr uint8_t kCmdOptLongOnly = 0xFF;

struct CmdOptEntry {
    CmdOptKind kind;
    uint8_t letter;
    void* target;  // bool*, int32_t* or const char** after the kind
    const char* longName;
    const char* help;
    bool* setFlag;
};

extern const char* szCmdOptVersion;

// Index of the first positional argument of a rest entry, 0 when none remain and none are needed.
int cmdOptParse(int argc, char** argv, const CmdOptEntry* entries, const char* extraUsage);
void cmdOptAssign(int index, const char* text);
[[noreturn]] void usageAndExit(int argc, char** argv, const CmdOptEntry* entries,
                               const char* extraUsage, bool wrongCount);
