// tvkutil: sends one control request to the bonding client running on this machine and prints
// its reply. Exit status: 0 done, 1 usage, 2 no connection, 3 the request or its reply failed.
#include <cstdlib>
#include <iostream>

#include "maintoolthread.h"
#include "toolarguments.h"

namespace {

constexpr int kExitUsage = 1;

int run_tool(int argc, char** argv) {
    ToolArguments arguments;
    switch (parse_tool_arguments(argc, argv, arguments, std::cout)) {
        case ArgumentsOutcome::Incomplete:
            printUsage(std::cout);
            return kExitUsage;
        case ArgumentsOutcome::Help:
            printUsage(std::cout);
            return EXIT_SUCCESS;
        case ArgumentsOutcome::VersionOnly:
            return EXIT_SUCCESS;
        case ArgumentsOutcome::Complete:
            break;
    }
    MainToolThread thread(std::move(arguments));
    const bool orderly = thread.run();
    // Every output ends with a line break, even one that already had its own.
    std::cout << '\n';
    return orderly ? thread.exitStatus() : MainToolThread::kExitToolError;
}

}  // namespace

int main(int argc, char** argv) {
    const int status = run_tool(argc, argv);
    if (!std::cout.flush()) {
        std::cerr << "tvkutil: could not write to standard output\n";
        return status == EXIT_SUCCESS ? MainToolThread::kExitToolError : status;
    }
    return status;
}
