#include "commport.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <vector>

#include "flasherlog.h"

namespace {

constexpr int kReopenAttempts = 11;
constexpr uint32_t kReopenPauseMs = 1000;
constexpr uint8_t kFillByte = 0xFF;
// Longest wait for the line to take one message; 1024 fill bytes need about 1.1 s at 9600 bit/s.
constexpr uint32_t kWriteLimitMs = 3000;

speed_t lineSpeed(uint32_t rate) {
    switch (rate) {
        case 19200:
            return B19200;
        case 38400:
            return B38400;
        case 57600:
            return B57600;
        case 115200:
            return B115200;
        case 230400:
            return B230400;
        case 460800:
            return B460800;
        default:
            return B9600;
    }
}

// O_NOCTTY: the port must not become our controlling terminal, or a hang-up would end the tool.
// O_NONBLOCK: a line that stops taking bytes (flow control, a peer that never reads) must not
// stall the tool; writes wait for room with a limit instead.
int openDevice(const std::string& path) {
    return open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
}

}  // namespace

CommPort::~CommPort() {
    if (fd >= 0)
        close(fd);
}

std::unique_ptr<CommPort> openCommPort(const std::string& path) {
    const int fd = openDevice(path);
    if (fd < 0)
        return nullptr;
    return std::make_unique<CommPort>(fd, path);
}

bool configureCommPort(CommPort& port, uint32_t rate) {
    termios settings{};
    if (tcgetattr(port.fd, &settings) != 0)
        return false;
    settings.c_iflag = 0;
    settings.c_oflag = 0;
    settings.c_lflag = 0;
    settings.c_cflag &= ~(PARENB | CSIZE);
    settings.c_cflag |= CS8 | CLOCAL;
    settings.c_cc[VMIN] = 0;
    settings.c_cc[VTIME] = 0;
    cfsetispeed(&settings, lineSpeed(rate));
    cfsetospeed(&settings, lineSpeed(rate));
    return tcsetattr(port.fd, TCSANOW, &settings) == 0;
}

bool selectCommPortRate(CommPort& port, size_t index) {
    return configureCommPort(port, port.rates.at(index));
}

bool reopenCommPort(CommPort& port) {
    logMessage(kLogDebug, "Switching baudrate");
    close(port.fd);
    port.fd = -1;
    for (int attempt = 0; attempt < kReopenAttempts; ++attempt) {
        sleepMilliseconds(kReopenPauseMs);
        port.fd = openDevice(port.path);
        if (port.fd >= 0)
            return configureCommPort(port, port.rates[kRateStart]);
    }
    return false;
}

size_t writeCommPort(CommPort& port, const uint8_t* bytes, size_t count) {
    const uint32_t deadline = nowMilliseconds() + kWriteLimitMs;
    size_t written = 0;
    while (written < count) {
        const ssize_t result = write(port.fd, bytes + written, count - written);
        if (result > 0) {
            written += static_cast<size_t>(result);
            continue;
        }
        if (result < 0 && errno != EAGAIN && errno != EINTR)
            break;
        const uint32_t now = nowMilliseconds();
        if (deadlineReached(now, deadline))
            break;
        pollfd entry{port.fd, POLLOUT, 0};
        poll(&entry, 1, static_cast<int>(deadline - now));
    }
    if (written < count)
        logMessage(kLogError, "can not write all data (req: %zu, actual: %zu)", count, written);
    return written;
}

size_t readCommPort(CommPort& port, uint8_t* buffer, size_t capacity) {
    const ssize_t count = read(port.fd, buffer, capacity);
    return count > 0 ? static_cast<size_t>(count) : 0;
}

void waitCommPortInput(CommPort& port, int milliseconds) {
    pollfd entry{port.fd, POLLIN, 0};
    // A hung-up line polls ready at once: wait anyway, so the deadlines pass without a busy loop.
    if (poll(&entry, 1, milliseconds) > 0 && (entry.revents & POLLIN) == 0)
        sleepMilliseconds(static_cast<uint32_t>(milliseconds));
}

void flushCommPortInput(CommPort& port) {
    tcflush(port.fd, TCIFLUSH);
}

size_t writeFillBytes(CommPort& port, size_t count) {
    const std::vector<uint8_t> fill(count, kFillByte);
    return writeCommPort(port, fill.data(), fill.size());
}

void closeCommPort(std::unique_ptr<CommPort>& port) {
    port.reset();
}
