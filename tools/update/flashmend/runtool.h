// Running an outside flashing program from PATH with an argument list, never through a shell.
#pragma once

#include <string>
#include <vector>

struct ToolResult {
    int status = 0;              // exit status; 128 + signal when killed, 127 when not started
    std::string firstErrorLine;  // of its error output, when captured
};

// Standard output is discarded; with `captureErrors` the error output is read, else inherited.
ToolResult runTool(const std::vector<std::string>& arguments, bool captureErrors);
