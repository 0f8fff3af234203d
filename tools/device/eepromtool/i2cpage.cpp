/*
 * Reads and writes single bytes of one EEPROM page through the kernel's I2C character device.
 * open() selects the slave once on a fresh descriptor, and each later transfer relies on that
 * selection, so the object owns the descriptor until its destructor closes it.
 */
#include "i2cpage.h"

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

namespace {

constexpr const char* kBusDevice = "/dev/i2c-1";
constexpr auto kWriteCycle = std::chrono::milliseconds(4);

bool smbus_transfer(int fd, uint8_t readWrite, uint8_t command, i2c_smbus_data* data) {
    i2c_smbus_ioctl_data transfer{};
    transfer.read_write = readWrite;
    transfer.command = command;
    transfer.size = I2C_SMBUS_BYTE_DATA;
    transfer.data = data;
    return ioctl(fd, I2C_SMBUS, &transfer) == 0;
}

}  // namespace

std::unique_ptr<I2cPage> I2cPage::open(int slaveAddress) {
    const int fd = ::open(kBusDevice, O_RDWR | O_NONBLOCK);
    if (fd < 0) {
        perror("open i2c");
        return nullptr;
    }
    if (ioctl(fd, I2C_SLAVE, slaveAddress) < 0) {
        perror("ioctl i2c");
        // No I2cPage owns the descriptor yet, so it has to be closed by hand on this path.
        close(fd);
        return nullptr;
    }
    return std::unique_ptr<I2cPage>(new I2cPage(fd, slaveAddress));
}

I2cPage::~I2cPage() {
    close(fd_);
}

std::optional<uint8_t> I2cPage::readByte(uint8_t offset) {
    i2c_smbus_data data{};
    if (!smbus_transfer(fd_, I2C_SMBUS_READ, offset, &data))
        return std::nullopt;
    return data.byte;
}

bool I2cPage::writeByte(uint8_t offset, uint8_t value) {
    i2c_smbus_data data{};
    data.byte = value;
    const bool sent = smbus_transfer(fd_, I2C_SMBUS_WRITE, offset, &data);
    // The wait follows a failed transfer too, so the caller's next access comes at least 4 ms
    // later.
    std::this_thread::sleep_for(kWriteCycle);
    return sent;
}
