// The utility's command line: the command, its arguments and the output switches.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>

enum class ToolCommand {
    Status = 0,
    Get = 1,
    Set = 2,
    GetInterface = 3,
    SetInterface = 4,
    Shutdown = 5,
    Reset = 6,
    SendRaw = 7,
};

struct ToolArguments {
    ToolCommand command = ToolCommand::Status;
    int32_t channelIndex = 0;  // get-interface and set-interface
    bool showDescriptions = false;
    bool jsonOutput = false;
    nlohmann::json values;   // null unless set or set-interface made it an object of strings
    std::string rawRequest;  // send-raw
};

enum class ArgumentsOutcome {
    Complete,     // run the command
    Incomplete,   // usage text, exit status 1
    Help,         // usage text, exit status 0
    VersionOnly,  // the build line was the whole output, exit status 0
};

// Argument 0 is the program name. The build line of "--version" and "Unexpected Parameter: "
// are written to `out` as they are met.
ArgumentsOutcome parse_tool_arguments(int argc, const char* const* argv, ToolArguments& arguments,
                                      std::ostream& out);

void printUsage(std::ostream& out);
