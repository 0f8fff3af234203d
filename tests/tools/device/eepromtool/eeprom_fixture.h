// eepromtool's test build run against simulated EEPROM pages in files, a board root with
// "/proc" and "/sys" entries, recording stand-ins for "show" and "gpio" on PATH, and RSA keys
// in every form the tool reads.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tool_run.h"

// Size of one simulated page. The fixture uses four of them, 1024 bytes in all.
constexpr size_t kPageBytes = 256;

// Keys made once for all tests: "private.pem" (RSA-2048), its "cert.pem", "spki.pem" and
// "pkcs1.pem", "other.pem" (another key's SPKI), "small.pem" (RSA-1024), "ec.pem" (P-256).
inline const std::string& test_keys() {
    // Filled on the first call and kept until the process ends, so the returned path stays valid
    // for every test. If making the keys throws, the next call tries again.
    static TempDirectory* keys = [] {
        auto* dir = new TempDirectory();
        const std::string d = dir->path();
        // Joined with && so that one failing step fails the whole script; later steps read the
        // private.pem of the first.
        const std::string script =
            "cd " + d +
            " && openssl genrsa -out private.pem 2048 && "
            "openssl req -x509 -key private.pem -subj /CN=unit -days 2 -out cert.pem && "
            "openssl rsa -in private.pem -pubout -out spki.pem && "
            "openssl rsa -in private.pem -RSAPublicKey_out -out pkcs1.pem && "
            "openssl genrsa 2048 | openssl rsa -pubout -out other.pem && "
            "openssl genrsa -out small.pem 1024 && "
            "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ec.pem";
        if (system((script + " 2>/dev/null").c_str()) != 0)
            throw std::runtime_error("making test keys failed");
        return dir;
    }();
    return keys->path();
}

// Gives each test new pages, board files and an empty log; only the keys are shared.
class EepromFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* sub : {"i2c", "root/proc", "root/sys/block/mmcblk1/device", "bin"})
            std::filesystem::create_directories(dir_.file(sub));
        // FF in every byte is what an erased EEPROM reads as.
        for (int page = 0; page < 4; ++page)
            write_file(pagePath(page), std::string(kPageBytes, '\xFF'));
        write_file(dir_.file("root/proc/cpuinfo"),
                   "processor\t: 0\nmodel name\t: ARMv7\nprocessor\t: 1\nmodel name\t: ARMv7\n");
        write_file(dir_.file("root/sys/block/mmcblk1/device/cid"), "0353445345313647\n");
        // The second argument becomes the last digit of the IMEI, so 1 gives 356938034567891 and a
        // test can tell which modem was asked.
        standIn("show",
                "echo \"show $*\" >> \"$STANDIN_LOG\"\necho 'Model: EM12'\n"
                "echo \"IMEI: 35693803456789$2\"\n");
        standIn("gpio", "echo \"gpio $*\" >> \"$STANDIN_LOG\"\n");
    }

    std::vector<std::pair<std::string, std::string>> environment() const {
        return {{"I2CSIM_DIR", dir_.file("i2c")},
                {"EEPROMTOOL_ROOT", dir_.file("root")},
                {"STANDIN_LOG", dir_.file("standin.log")},
                {"PATH", dir_.file("bin") + ":" + getenv("PATH")}};
    }

    ToolResult eepromtool(std::vector<std::string> arguments) const {
        arguments.insert(arguments.begin(), EEPROMTOOL_SIM_PATH);
        return run_tool(arguments, {.environment = environment()});
    }

    // Pages lie at consecutive addresses from 0x54, so page 2 is the file "i2c/0x56".
    std::string pagePath(int page) const {
        char name[16];
        snprintf(name, sizeof(name), "i2c/0x%02x", 0x54 + page);
        return dir_.file(name);
    }
    std::string eepromContent() const {
        std::string all;
        for (int page = 0; page < 4; ++page)
            all += read_file(pagePath(page));
        return all;
    }
    // Short content is filled up with FF and anything past 1024 bytes is dropped: 300 bytes fill
    // page 0 and the first 44 bytes of page 1.
    void setEepromContent(std::string content) {
        content.resize(4 * kPageBytes, '\xFF');
        for (int page = 0; page < 4; ++page)
            write_file(pagePath(page), content.substr(page * kPageBytes, kPageBytes));
    }
    std::string standInLog() const { return read_file(dir_.file("standin.log")); }
    std::string key(const std::string& name) const { return test_keys() + "/" + name; }
    // Returns the path, so the call can stand directly in an argument list.
    std::string file(const std::string& name, const std::string& content) {
        write_file(dir_.file(name), content);
        return dir_.file(name);
    }

    TempDirectory dir_;

  private:
    void standIn(const std::string& name, const std::string& body) {
        write_file(dir_.file("bin/" + name), "#!/bin/sh\n" + body);
        // A newly written file is not executable, and the tool could not start it from PATH.
        chmod(dir_.file("bin/" + name).c_str(), 0755);
    }
};
