// One 256-byte page of the EEPROM: an I2C slave on the board's bus, reached by SMBus byte
// transfers. The tool links one implementation: the bus device, or the test build's simulator.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

class I2cPage {
  public:
    // The slave at `slaveAddress`, selected; nullptr after perror ("open i2c", "ioctl i2c").
    static std::unique_ptr<I2cPage> open(int slaveAddress);
    ~I2cPage();
    I2cPage(const I2cPage&) = delete;
    I2cPage& operator=(const I2cPage&) = delete;

    std::optional<uint8_t> readByte(uint8_t offset);
    // Returns once the device has taken the byte (its write cycle included).
    bool writeByte(uint8_t offset, uint8_t value);

  private:
    I2cPage(int fd, int slaveAddress) : fd_(fd), slaveAddress_(slaveAddress) {}

    int fd_;
    int slaveAddress_;
};
