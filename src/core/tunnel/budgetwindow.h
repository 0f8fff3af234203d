// The tunnel's sending budget: "maxBandwidth" in fragments per second, granted in half-second
// windows and handed out tick by tick, never more than a 25th of a second's worth at once.
#pragma once

#include <algorithm>
#include <cstdint>

class BudgetWindow {
  public:
    static constexpr uint64_t kWindowUs = 500000;
    static constexpr uint32_t kFragmentsPerMbit = 95;  // per second
    static constexpr uint32_t kUnlimitedRate = 95000;  // fragments per second
    static constexpr uint32_t kCapDivisor = 25;

    explicit BudgetWindow(uint64_t startUs = 0) : start_(startUs) {}

    // Adds what the time since the window's start allows to `budget`; a server limit below
    // "maxBandwidth" lowers the setting itself. `maxBandwidth` 0 is no limit of its own.
    void refill(int32_t& budget, uint64_t nowUs, uint32_t& maxBandwidth, uint32_t serverLimit);

    // Fragments per second; saturates, so that no setting can wrap the budget around.
    static uint32_t rate(uint32_t maxBandwidth) {
        if (maxBandwidth == 0)
            return kUnlimitedRate;
        return uint32_t(std::min<uint64_t>(uint64_t(maxBandwidth) * kFragmentsPerMbit, UINT32_MAX));
    }

  private:
    uint64_t start_;
    uint32_t granted_ = 0;
};
