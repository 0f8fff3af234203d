// The gateway program against the serial device simulator and its outside peers. Each test runs
// in a private mount namespace whose /run and /var/spool are empty, so the pid file and the GPIO
// admin socket are the test's own.
#pragma once

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>

#include "gateway_process.h"
#include "proc_figures.h"
#include "receivers.h"
#include "serialsim.h"
#include "temp_directory.h"

namespace gateway_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline constexpr const char* kAdminSocket = "/var/spool/gpio_admin.sock";
inline constexpr const char* kPidFile = "/run/vexgate.pid";

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The log file's rotated parts oldest first, then the file itself.
inline std::string log_contents(const std::string& dir, const std::string& path) {
    std::set<std::string> parts;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.path().string().rfind(path + "-", 0) == 0)
            parts.insert(entry.path().string());
    }
    std::string all;
    for (const std::string& part : parts)
        all += read_file(part);
    return all + read_file(path);
}

inline size_t rotated_count(const std::string& dir) {
    size_t n = 0;
    for (const auto& entry : fs::directory_iterator(dir))
        n += entry.path().filename().string().rfind("can.log-", 0) == 0;
    return n;
}

inline const std::string kSpeed = SerialSim::frame({0x14, 0x07, 0xD0});  // 15.625km/h
inline const std::string kFuel = SerialSim::frame({0x18, 40});
inline const std::string kSpeedRequest =
    "\x02"
    "011415\x03";

class Gateway : public ::testing::Test {
  protected:
    Gateway() {
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) ||
            mount("tmpfs", "/run", "tmpfs", 0, nullptr) ||
            mount("tmpfs", "/var/spool", "tmpfs", 0, nullptr))
            throw std::runtime_error("cannot set up a private mount namespace");
    }

    std::string config(const std::string& canbus) {
        const std::string path = dir.file("fendrel.conf");
        std::ofstream(path) << "[canbus]\nstart = yes\n" << canbus;
        return path;
    }

    std::unique_ptr<GatewayProcess> start(const std::string& canbus,
                                          std::vector<std::string> extra = {}) {
        std::vector<std::string> args{VEXGATE_PROGRAM, "-c", config(canbus)};
        args.insert(args.end(), extra.begin(), extra.end());
        return std::make_unique<GatewayProcess>(args);
    }

    TempDirectory dir;
    SerialSim device;
};

}  // namespace gateway_test
