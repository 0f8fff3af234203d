#include "ruvend/iio_pot.h"

#include <cerrno>
#include <cmath>
#include <ctime>

#include "ruvend/sysfs.h"

namespace {

constexpr unsigned kMilliohmsPerOhm = 1000;

// A signal (the event loop's 250 ms alarm) must not cut the settling time short.
void settle(long nanoseconds) {
    timespec left{0, nanoseconds};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

}  // namespace

iio_pot::iio_pot(const std::string& device, int channel, unsigned steps, unsigned step_value)
    : step_value_(step_value),
      maximum_(step_value * (steps - 1) / kMilliohmsPerOhm),
      attribute_(device + "/out_resistance" + std::to_string(channel) + "_raw") {}

bool iio_pot::set(int ohms) {
    const unsigned limited = ohms < 0                                 ? 0
                             : static_cast<unsigned>(ohms) > maximum_ ? maximum_
                                                                      : static_cast<unsigned>(ohms);
    const unsigned raw = (limited * kMilliohmsPerOhm + (step_value_ + 1) / 2) / step_value_;
    bool written = false;
    for (int attempt = 0; attempt < kAttempts && !written; ++attempt) {
        written = sysfs_write(attribute_, std::to_string(raw));
        settle(kSettleNanoseconds);
    }
    return written;
}

// r is the lower divider resistance that gives the target from the 1260 mV reference over 820
// ohms; the regulator value x is the smaller root of x^2 - 523x + c = 0 for it. z is the supply
// the divider with 47 + x ohms really gives, and the comparator value is taken for (2z + V) / 3.
// The integer steps are kept as they are: the boards were calibrated with them.
std::pair<int, int> pot_values(unsigned millivolts) {
    const unsigned a = millivolts - 1260;
    const unsigned r = (a / 2 + 1033200) / a;
    const int c = 617 * static_cast<int>(r) - 26790;
    const int d = 273529 - 4 * c;
    const int s = d < 0 ? 0 : static_cast<int>(std::sqrt(static_cast<double>(d)) + 0.5);
    const int x = (523 - s) / 2;
    const int y = x + 47;
    const int z = 1260 * (y + 820) / y;
    const unsigned w = (2 * static_cast<unsigned>(z) + millivolts) / 3;
    const int q = (1215372 - 47 * static_cast<int>(w)) / (static_cast<int>(w) + 400);
    return {100 * x, 100 * q};
}
