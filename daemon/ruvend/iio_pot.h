// One channel of a digital potentiometer behind the IIO subsystem, and the conversion of a
// target supply voltage into the values of the board's two potentiometers.
#pragma once

#include <string>
#include <utility>

class iio_pot {
  public:
    // step_value in milliohms; the attribute is DEVICE/out_resistanceCHANNEL_raw.
    iio_pot(const std::string& device, int channel, unsigned steps, unsigned step_value);

    // Writes the nearest step to ohms (limited to 0..maximum), up to three attempts 50 ms apart;
    // whether the last attempt succeeded.
    bool set(int ohms);

    unsigned maximum() const { return maximum_; }
    const std::string& attribute() const { return attribute_; }

  private:
    static constexpr int kAttempts = 3;
    static constexpr long kSettleNanoseconds = 50L * 1000 * 1000;

    unsigned step_value_;
    unsigned maximum_;
    std::string attribute_;
};

// For a target supply voltage in mV: (regulator ohms, comparator ohms). The regulator value sets
// the boost regulator's feedback divider, the comparator value the threshold below which the
// supply counts as lost. The comparator value may be negative.
std::pair<int, int> pot_values(unsigned millivolts);
