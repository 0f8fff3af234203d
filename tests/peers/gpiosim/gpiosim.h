// A simulated GPIO character driver: one file per line under /dev/gpio, answering the driver's
// ioctl requests of group 'G' and turning readable when an armed line fires. It is a FUSE file
// system, mounted inside a private mount namespace of the test process and served by a child
// process, so the code under test opens and polls real device files.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

class GpioSim {
  public:
    // For a dedicated (forked) test process running as root: moves it into a private mount
    // namespace in which /dev is an empty tmpfs holding only gpio/. Throws std::runtime_error.
    explicit GpioSim(const std::vector<std::string>& lines);
    // Close every file of the simulated lines first.
    ~GpioSim();
    GpioSim(const GpioSim&) = delete;
    GpioSim& operator=(const GpioSim&) = delete;

    // The line takes the level; an armed line becomes readable until its level is read.
    void fire(const std::string& line, int level);
    // Fires the levels one after another, interval_ms apart; returns at once.
    void pulse(const std::string& line, const std::vector<int>& levels, int interval_ms);
    // What the driver was asked since the last call, such as "led in", "led read", "led out",
    // "led write 1", "led arm" or "led request 0x1234".
    std::vector<std::string> take_events();

  private:
    std::string ask(const std::string& request);

    int control_ = -1;
    pid_t server_ = -1;
};
