/*
 * Opens and configures a serial port, sends text on it, and brings it back when the device goes
 * away. After a failed read, socket::read_input closes the port and calls on_lost, which starts a
 * repeating timer; reopen then tries until open succeeds, deletes the timer and listens again.
 * open does not register the descriptor, so nothing is read until listen is called.
 */
#include "serial.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

#include "framework/kmr_daemon.h"

namespace vxg {
namespace {

speed_t speed_of(int32_t rate) {
    switch (rate) {
        case 1200:
            return B1200;
        case 2400:
            return B2400;
        case 4800:
            return B4800;
        case 9600:
            return B9600;
        case 19200:
            return B19200;
        case 38400:
            return B38400;
        case 57600:
            return B57600;
        case 115200:
            return B115200;
        default:
            std::fprintf(stderr, "No baudrate defined, using 9600\n");
            return B9600;
    }
}

}  // namespace

serial::~serial() {
    if (reopen_timer_ > 0)
        kmr()->timer.delete_timer(static_cast<unsigned>(reopen_timer_));
    // Takes the descriptor out of the event loop while the object still exists; socket's
    // destructor then finds fd at -1 and does not close it twice.
    serial::close();
}

void serial::set_port(const std::string& path, int32_t baud) {
    device_ = path;
    rate_ = baud;
}

void serial::open() {
    if (device_.empty())
        throw std::runtime_error("No serial device defined");
    fd = ::open(device_.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error("Cannot open port " + device_);
    // Zeroed flags leave line editing, echo and character translation off, so control bytes such
    // as STX and CR arrive unchanged.
    termios tio{};
    tio.c_iflag = IGNBRK;
    tio.c_cflag = CS8 | CREAD | HUPCL | CLOCAL;
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 2;
    const speed_t speed = speed_of(rate_);
    cfsetispeed(&tio, speed);
    cfsetospeed(&tio, speed);
    if (tcsetattr(fd, TCSANOW, &tio) != 0) {
        ::close(fd);
        // Marks the port closed, so that send and close leave the stale number alone.
        fd = -1;
        throw std::runtime_error("Cannot set baud rate");
    }
}

void serial::close() {
    if (fd <= 0)
        return;
    kmr()->fd.remove_fd(fd);
    ::close(fd);
    fd = -1;
}

bool serial::send(const std::string& text) {
    if (fd < 1)
        return false;
    return ::write(fd, text.data(), text.size()) > 0;
}

void serial::on_lost() {
    // Half a frame from before the loss must not be joined to bytes read after reopening.
    input.clear();
    if (reopen_timer_ <= 0)
        reopen_timer_ = kmr()->timer.create_timer(kReopenDelaySeconds, kReopenDelaySeconds,
                                                  KMRT<serial, &serial::reopen>, nullptr, this);
}

void serial::reopen(void*) {
    try {
        open();
    } catch (const std::exception& e) {
        if (reopen_failed_.occur())
            std::printf("Reopening %s failed (%s), retrying every %d s\n", device_.c_str(),
                        e.what(), kReopenDelaySeconds);
        // The timer repeats, so returning is enough to get another attempt.
        return;
    }
    reopen_failed_.clear();
    kmr()->timer.delete_timer(static_cast<unsigned>(reopen_timer_));
    reopen_timer_ = -1;
    std::printf("Reopened %s\n", device_.c_str());
    listen();
}

}  // namespace vxg
