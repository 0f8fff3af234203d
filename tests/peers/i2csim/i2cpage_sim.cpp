// The EEPROM's I2C pages simulated by files: the slave at address A is the 256-byte file
// "$I2CSIM_DIR/0xAA" (lower-case hexadecimal). A missing file is a slave that does not answer.
// Failures are injected by a file "0xAA.fail" next to it holding "read" (every read fails) or
// "write N" (writing offset N fails).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "i2cpage.h"

namespace {

std::string page_path(int slaveAddress) {
    const char* dir = getenv("I2CSIM_DIR");
    char name[16];
    snprintf(name, sizeof(name), "/0x%02x", slaveAddress);
    return std::string(dir != nullptr ? dir : ".") + name;
}

struct InjectedFailure {
    bool reads = false;
    int writeOffset = -1;
};

InjectedFailure injected_failure(int slaveAddress) {
    std::ifstream file(page_path(slaveAddress) + ".fail");
    InjectedFailure failure;
    std::string kind;
    if (file >> kind) {
        failure.reads = kind == "read";
        if (kind == "write")
            file >> failure.writeOffset;
    }
    return failure;
}

}  // namespace

std::unique_ptr<I2cPage> I2cPage::open(int slaveAddress) {
    const int fd = ::open(page_path(slaveAddress).c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        errno = ENXIO;
        perror("ioctl i2c");
        return nullptr;
    }
    return std::unique_ptr<I2cPage>(new I2cPage(fd, slaveAddress));
}

I2cPage::~I2cPage() {
    close(fd_);
}

std::optional<uint8_t> I2cPage::readByte(uint8_t offset) {
    uint8_t byte = 0;
    if (injected_failure(slaveAddress_).reads || pread(fd_, &byte, 1, offset) != 1)
        return std::nullopt;
    return byte;
}

bool I2cPage::writeByte(uint8_t offset, uint8_t value) {
    if (injected_failure(slaveAddress_).writeOffset == offset)
        return false;
    return pwrite(fd_, &value, 1, offset) == 1;
}
