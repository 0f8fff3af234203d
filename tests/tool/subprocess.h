// A program run as a subprocess with its standard output in a file, inside a private namespace
// (tests/client/meroclient_process.h) when one is given; killed when the object goes.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include "base/utilities.h"
#include "child_wait.h"

class Subprocess {
  public:
    Subprocess(const std::vector<std::string>& command, const std::string& outputPath,
               pid_t namespaceHolder = -1)
        : outputPath_(outputPath) {
        std::vector<std::string> words;
        if (namespaceHolder > 0)
            words = {"/usr/bin/nsenter", "-t", std::to_string(namespaceHolder), "-m", "-n", "--"};
        words.insert(words.end(), command.begin(), command.end());
        std::vector<char*> argv = exec_words(words);
        pid_ = fork();
        if (pid_ == 0) {
            const int fd = open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(fd, STDOUT_FILENO);
            close(fd);
            execv(argv[0], argv.data());
            _exit(127);
        }
    }
    ~Subprocess() { end_child(pid_, status_); }
    Subprocess(const Subprocess&) = delete;
    Subprocess& operator=(const Subprocess&) = delete;

    // The exit code, or -1 when it did not exit normally within the timeout.
    int exitCode(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        const std::optional<int> status = wait_for_child(pid_, status_, timeout);
        return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
    }
    std::string output() const { return read_file(outputPath_); }

  private:
    std::string outputPath_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

struct ToolRun {
    int exitCode;
    std::string output;
};

// Runs tvkutil to its end.
inline ToolRun run_tvkutil(const std::string& outputPath, const std::vector<std::string>& arguments,
                           pid_t namespaceHolder = -1) {
    std::vector<std::string> command = {TVKUTIL_PATH};
    command.insert(command.end(), arguments.begin(), arguments.end());
    Subprocess tool(command, outputPath, namespaceHolder);
    const int code = tool.exitCode();
    return {code, tool.output()};
}

inline std::string padded(const std::string& text, size_t width) {
    return text.size() < width ? text + std::string(width - text.size(), ' ') : text;
}

// One parameter line of the printed settings: name column of 64, value column of 8, the rest.
inline std::string parameter(const std::string& name, const std::string& value,
                             const std::string& rest) {
    return "  " + padded(name, 64) + padded(value, 8) + " " + rest + "\n";
}
