// Runs a device tool as a child process to its end: arguments, extra environment and standard
// input given, standard output and standard error collected through files.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "child_wait.h"
#include "temp_directory.h"

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

struct ToolResult {
    int exitCode;  // -1 when it did not exit normally within the timeout
    std::string out;
    std::string err;
};

struct ToolOptions {
    std::vector<std::pair<std::string, std::string>> environment;
    std::string input;       // standard input, from a file
    std::string inputPath;   // or from this path (a FIFO, /dev/full...) when set
    std::string outputPath;  // standard output to this path instead of a file of ours
    std::chrono::milliseconds timeout = std::chrono::seconds(20);
};

inline ToolResult run_tool(std::vector<std::string> words, const ToolOptions& options = {}) {
    TempDirectory files;
    const std::string in = options.inputPath.empty() ? files.file("in") : options.inputPath;
    const std::string out = options.outputPath.empty() ? files.file("out") : options.outputPath;
    const std::string err = files.file("err");
    if (options.inputPath.empty())
        write_file(in, options.input);
    std::vector<char*> argv = exec_words(words);
    const pid_t pid = fork();
    if (pid == 0) {
        for (const auto& [name, value] : options.environment)
            setenv(name.c_str(), value.c_str(), 1);
        const int inFd = open(in.c_str(), O_RDONLY);
        const int outFd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int errFd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(inFd, STDIN_FILENO);
        dup2(outFd, STDOUT_FILENO);
        dup2(errFd, STDERR_FILENO);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    std::optional<int> status;
    wait_for_child(pid, status, options.timeout);
    end_child(pid, status);
    const int code = status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
    return {code, options.outputPath.empty() ? read_file(out) : std::string(), read_file(err)};
}
