// The sending budget of the tunnel tick: what "maxBandwidth" and a server limit allow per tick.
#include "tunnel/budgetwindow.h"

#include <gtest/gtest.h>

namespace {

constexpr uint64_t kStart = 1000000000;
constexpr uint64_t kTickUs = 1000;

TEST(BudgetWindow, GrowsPerTickUpToATwentyFifthOfTheRate) {
    struct Case {
        uint32_t maxBandwidth;
        uint32_t serverLimit;
        uint32_t expectedBandwidth;
        int32_t cap;
    };
    const Case cases[] = {
        {150, 0, 150, 570},    // 14250 fragments/s
        {0, 0, 0, 3800},       // no limit: 95000 fragments/s
        {150, 100, 100, 380},  // the server's limit lowers the setting
        {150, 200, 150, 570},  // a higher one leaves it alone
        {0, 100, 0, 3800},     // no limit stays no limit
        {UINT32_MAX, 0, UINT32_MAX, int32_t(UINT32_MAX / 25)},  // saturates, never wraps
    };
    for (const Case& c : cases) {
        BudgetWindow window(kStart);
        uint32_t bandwidth = c.maxBandwidth;
        int32_t budget = 0;
        window.refill(budget, kStart + kTickUs, bandwidth, c.serverLimit);
        EXPECT_EQ(bandwidth, c.expectedBandwidth) << c.maxBandwidth << "/" << c.serverLimit;
        EXPECT_EQ(budget, int32_t(BudgetWindow::rate(bandwidth) / 1000))
            << c.maxBandwidth << "/" << c.serverLimit;
        int32_t highest = 0;
        for (uint64_t t = 2; t <= 2000; ++t) {  // two seconds, nothing spent
            window.refill(budget, kStart + t * kTickUs, bandwidth, c.serverLimit);
            highest = std::max(highest, budget);
        }
        EXPECT_EQ(highest, c.cap) << c.maxBandwidth << "/" << c.serverLimit;
    }
}

// Spent budget comes back at the rate, window after window; a late tick gets no more than half
// a second's worth.
TEST(BudgetWindow, SpendingIsRefilledAtTheRateAcrossWindows) {
    BudgetWindow window(kStart);
    uint32_t bandwidth = 150;
    int64_t granted = 0;
    for (uint64_t t = 1; t <= 3000; ++t) {
        int32_t budget = 0;  // all of it spent at every tick
        window.refill(budget, kStart + t * kTickUs, bandwidth, 0);
        granted += budget;
    }
    EXPECT_NEAR(double(granted), 3 * 14250.0, 14250.0 * 0.01);

    int32_t budget = 0;
    window.refill(budget, kStart + 3000 * kTickUs + 5000000, bandwidth, 0);
    EXPECT_EQ(budget, 570);
}

}  // namespace
