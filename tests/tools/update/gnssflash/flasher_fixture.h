// Runs the real gnssflash against the receiver simulator on a pseudo terminal.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "child_wait.h"
#include "imagemaker.h"
#include "receiversim.h"
#include "temp_directory.h"

struct FlasherRun {
    int exitStatus = -1;  // -1: killed after the time limit
    std::string out;
    std::string err;
    std::chrono::milliseconds took{0};
};

class FlasherFixture {
  public:
    static constexpr char kFlashDefinition[] =
        "# flash chips\n"
        "0x0001-0x2249 = 8x8, 31x64;\n"
        "0x00BF-0x2541 = 16x4, 1x64, 7x64 ; 512 KiB\n";

    FlasherFixture() { writeFile("flash.txt", kFlashDefinition); }

    std::string writeFile(const std::string& name, const std::string& text) {
        std::ofstream(dir_.file(name), std::ios::binary) << text;
        return dir_.file(name);
    }
    std::string writeImage(const std::string& name, const imagemaker::Bytes& image) {
        return writeFile(name, std::string(image.begin(), image.end()));
    }
    std::string flashDefinition() const { return dir_.file("flash.txt"); }

    FlasherRun run(std::vector<std::string> arguments,
                   std::chrono::milliseconds limit = std::chrono::seconds(40)) {
        std::vector<std::string> words{GNSSFLASH_PATH};
        words.insert(words.end(), arguments.begin(), arguments.end());
        const std::string outPath = dir_.file("out.txt");
        const std::string errPath = dir_.file("err.txt");
        const auto started = std::chrono::steady_clock::now();
        const pid_t pid = fork();
        if (pid == 0) {
            const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(out, STDOUT_FILENO);
            dup2(err, STDERR_FILENO);
            auto argv = exec_words(words);
            execv(argv[0], argv.data());
            _exit(127);
        }
        std::optional<int> status;
        FlasherRun result;
        if (wait_for_child(pid, status, limit) && WIFEXITED(*status))
            result.exitStatus = WEXITSTATUS(*status);
        end_child(pid, status);
        result.took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - started);
        result.out = readFile(outPath);
        result.err = readFile(errPath);
        return result;
    }

    static std::string readFile(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

  private:
    TempDirectory dir_;
};
