// A board for flashmend's test build: a root with "/dev" MTD devices of the simulator, "/proc"
// files, recording stand-ins for the outside flashing programs first on PATH, and a runner that
// starts the program as a child process.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "child_wait.h"
#include "temp_directory.h"

using Bytes = std::vector<uint8_t>;

struct Geometry {
    bool nand = true;
    uint32_t eraseSize = 16384;
    uint32_t writeSize = 2048;
    uint32_t oobSize = 64;
    uint32_t blocks = 8;
    std::string name = "\"rootfs\"";
    std::vector<uint32_t> badBlocks;  // block indices
    std::string extra;                // further geometry lines
};

struct RunResult {
    int status = -1;
    std::string out;
    std::string err;
};

inline Bytes readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeBytes(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

inline std::string readText(const std::string& path) {
    Bytes bytes = readBytes(path);
    return std::string(bytes.begin(), bytes.end());
}

inline void writeText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::trunc) << text;
}

// Bytes of a seeded pattern, so stale flash contents are never mistaken for erased ones.
inline Bytes patternBytes(size_t count, uint32_t seed) {
    std::mt19937 random(seed);
    Bytes bytes(count);
    for (uint8_t& byte : bytes)
        byte = static_cast<uint8_t>(random());
    return bytes;
}

class SimBoard {
  public:
    SimBoard() {
        for (const char* dir : {"/root/dev", "/root/proc", "/root/sim", "/bin", "/work"})
            std::filesystem::create_directories(temp_.path() + dir);
        writeText(root() + "/proc/cmdline", "console=ttyS0 root=/dev/mtdblock9 rw\n");
        writeText(root() + "/proc/cpuinfo", "Processor : ARM\nMachine ID : 1234\n");
        writeText(root() + "/proc/mounts", "rootfs / rootfs rw 0 0\n");
        writeStandIn("ubiformat");
        writeStandIn("kobs-ng");
    }

    std::string root() const { return temp_.path() + "/root"; }
    std::string work(const std::string& name) const { return temp_.path() + "/work/" + name; }
    std::string device(uint32_t n) const { return root() + "/dev/mtd" + std::to_string(n); }
    // Arguments each stand-in was started with, one run per line.
    std::string toolCalls(const std::string& tool) const {
        return readText(temp_.path() + "/bin/" + tool + ".calls");
    }
    std::string mountCalls() const { return readText(root() + "/sim/calls"); }
    std::string lastOut() const { return readText(temp_.path() + "/out.txt"); }
    std::string lastErr() const { return readText(temp_.path() + "/err.txt"); }

    // Adds device N (in order from 0) filled with a pattern, and its "/proc/mtd" line.
    void addDevice(const Geometry& geometry) {
        uint32_t n = static_cast<uint32_t>(geometries_.size());
        geometries_.push_back(geometry);
        uint64_t size = uint64_t{geometry.eraseSize} * geometry.blocks;
        writeBytes(device(n), patternBytes(size, 100 + n));
        std::string lines = std::string("type ") + (geometry.nand ? "nand" : "nor") + "\n" +
                            "erasesize " + std::to_string(geometry.eraseSize) + "\n" +
                            "writesize " + std::to_string(geometry.writeSize) + "\n" + "oobsize " +
                            std::to_string(geometry.oobSize) + "\n";
        for (uint32_t block : geometry.badBlocks)
            lines += "bad " + std::to_string(uint64_t{block} * geometry.eraseSize) + "\n";
        writeText(device(n) + ".geometry", lines + geometry.extra);
        if (geometry.nand)
            writeBytes(device(n) + ".oob",
                       patternBytes(size / geometry.writeSize * geometry.oobSize, 200 + n));
        std::string mtd = "dev:    size   erasesize  name\n";
        for (uint32_t i = 0; i < geometries_.size(); ++i) {
            char line[128];
            std::snprintf(line, sizeof line, "mtd%u: %08llx %08x %s\n", i,
                          static_cast<unsigned long long>(uint64_t{geometries_[i].eraseSize} *
                                                          geometries_[i].blocks),
                          geometries_[i].eraseSize, geometries_[i].name.c_str());
            mtd += line;
        }
        writeText(root() + "/proc/mtd", mtd);
    }

    // A stand-in that records its arguments and exits with the status in TOOL.status (0 if none),
    // writing TOOL.stderr to its error output and sleeping TOOL.sleep seconds first.
    void writeStandIn(const std::string& tool) {
        std::string base = temp_.path() + "/bin/" + tool;
        auto file = [&](const char* ext) { return "'" + base + ext + "'"; };
        std::string script = "#!/bin/sh\n";
        script += "printf '%s ' \"$@\" >> " + file(".calls") + "\n";
        script += "echo >> " + file(".calls") + "\n";
        script += "echo 'stand-in output'\n";
        script += "[ -f " + file(".stderr") + " ] && cat " + file(".stderr") + " >&2\n";
        script += "[ -f " + file(".sleep") + " ] && sleep \"$(cat " + file(".sleep") + ")\"\n";
        script += "[ -f " + file(".status") + " ] && exit \"$(cat " + file(".status") + ")\"\n";
        script += "exit 0\n";
        writeText(base, script);
        chmod(base.c_str(), 0755);
    }
    void setToolSleep(const std::string& tool, const std::string& seconds) {
        writeText(temp_.path() + "/bin/" + tool + ".sleep", seconds);
    }
    void setToolOutcome(const std::string& tool, int status, const std::string& errors) {
        writeText(temp_.path() + "/bin/" + tool + ".status", std::to_string(status));
        writeText(temp_.path() + "/bin/" + tool + ".stderr", errors);
    }

    // The program's environment: the simulator's root and the stand-ins first on PATH.
    std::vector<std::string> environment() const {
        const char* path = std::getenv("PATH");
        return {"FLASHMEND_ROOT=" + root(),
                "PATH=" + temp_.path() + "/bin:" + (path == nullptr ? "/usr/bin:/bin" : path)};
    }

    // Starts the program with its output going to files; finish() waits for it.
    pid_t start(const std::vector<std::string>& arguments) const {
        std::vector<std::string> words = {FLASHMEND_SIM_PATH};
        words.insert(words.end(), arguments.begin(), arguments.end());
        std::vector<std::string> env = environment();
        std::string outPath = temp_.path() + "/out.txt";
        std::string errPath = temp_.path() + "/err.txt";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        pid_t pid = -1;
        if (posix_spawn(&pid, words[0].c_str(), &actions, nullptr, exec_words(words).data(),
                        exec_words(env).data()) != 0)
            pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        return pid;
    }

    RunResult finish(pid_t pid) const {
        RunResult result;
        int status = 0;
        while (pid > 0 && waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (pid > 0)
            result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        result.out = lastOut();
        result.err = lastErr();
        return result;
    }

    RunResult run(const std::vector<std::string>& arguments) const {
        return finish(start(arguments));
    }

  private:
    TempDirectory temp_;
    std::vector<Geometry> geometries_;
};
