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
    std::string inputPath;   // or from this path when set
    int inputFd = -1;        // or this descriptor (a pipe the test writes) when set
    std::string outputPath;  // standard output to this path instead of a file of ours
    int outputFd = -1;       // or to this descriptor when set
    std::chrono::milliseconds timeout = std::chrono::seconds(20);
};

// A tool started at once and waited for by finish(); killed if still running then.
class ToolProcess {
  public:
    ToolProcess(std::vector<std::string> words, const ToolOptions& options = {})
        : options_(options) {
        const std::string in = options.inputPath.empty() ? files_.file("in") : options.inputPath;
        out_ = options.outputPath.empty() ? files_.file("out") : options.outputPath;
        if (options.inputPath.empty())
            write_file(in, options.input);
        std::vector<char*> argv = exec_words(words);
        pid_ = fork();
        if (pid_ == 0) {
            for (const auto& [name, value] : options.environment)
                setenv(name.c_str(), value.c_str(), 1);
            const int inFd = options.inputFd >= 0 ? options.inputFd : open(in.c_str(), O_RDONLY);
            const int outFd = options.outputFd >= 0
                                  ? options.outputFd
                                  : open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int errFd = open(files_.file("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(inFd, STDIN_FILENO);
            dup2(outFd, STDOUT_FILENO);
            dup2(errFd, STDERR_FILENO);
            execvp(argv[0], argv.data());
            _exit(127);
        }
    }
    ~ToolProcess() { end_child(pid_, status_); }
    ToolProcess(const ToolProcess&) = delete;
    ToolProcess& operator=(const ToolProcess&) = delete;

    // Standard output so far.
    std::string output() const { return read_file(out_); }

    ToolResult finish() {
        wait_for_child(pid_, status_, options_.timeout);
        end_child(pid_, status_);
        const int code = status_ && WIFEXITED(*status_) ? WEXITSTATUS(*status_) : -1;
        return {code, options_.outputPath.empty() ? read_file(out_) : std::string(),
                read_file(files_.file("err"))};
    }

  private:
    ToolOptions options_;
    TempDirectory files_;
    std::string out_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

inline ToolResult run_tool(std::vector<std::string> words, const ToolOptions& options = {}) {
    return ToolProcess(std::move(words), options).finish();
}
