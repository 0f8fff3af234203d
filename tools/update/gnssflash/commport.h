// The serial port to the receiver: raw 8-bit line, non-blocking reads, rate switching.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

struct CommPort {
    CommPort(int descriptor, std::string devicePath)
        : fd(descriptor), path(std::move(devicePath)) {}
    ~CommPort();
    CommPort(const CommPort&) = delete;
    CommPort& operator=(const CommPort&) = delete;

    int fd;
    std::string path;
    // baudRate, safebootBaudRate, updateBaudRate
    std::array<uint32_t, 3> rates{};
};

enum CommPortRate : size_t { kRateStart = 0, kRateSafeboot = 1, kRateUpdate = 2 };

std::unique_ptr<CommPort> openCommPort(const std::string& path);
bool configureCommPort(CommPort& port, uint32_t rate);
bool selectCommPortRate(CommPort& port, size_t index);
bool reopenCommPort(CommPort& port);
size_t writeCommPort(CommPort& port, const uint8_t* bytes, size_t count);
size_t readCommPort(CommPort& port, uint8_t* buffer, size_t capacity);
// Waits up to `milliseconds` for input, so the polling loop does not spin.
void waitCommPortInput(CommPort& port, int milliseconds);
void flushCommPortInput(CommPort& port);
size_t writeFillBytes(CommPort& port, size_t count);
void closeCommPort(std::unique_ptr<CommPort>& port);
