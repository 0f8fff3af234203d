/*
 * Counts what the current window has already granted and adds only the difference to the caller's
 * budget, so ticks of uneven length still add up to the rate: at 95000 per second, 10 ms into a
 * window allows 950, and at 20 ms the total of 1900 adds 950 more.
 */
#include "tunnel/budgetwindow.h"

#include <algorithm>

namespace {

constexpr uint64_t kUsPerSecond = 1000000;

}  // namespace

// Integer arithmetic in place of single precision: rate × elapsed / 1 s, truncated.
void BudgetWindow::refill(int32_t& budget, uint64_t nowUs, uint32_t& maxBandwidth,
                          uint32_t serverLimit) {
    uint64_t elapsed = nowUs - start_;
    const bool restarted = elapsed >= kWindowUs;
    if (restarted) {
        elapsed = kWindowUs;
        start_ = nowUs;
    }
    if (serverLimit != 0 && maxBandwidth >= serverLimit)
        maxBandwidth = serverLimit;
    const uint32_t perSecond = rate(maxBandwidth);
    const auto allowed = uint32_t(uint64_t(perSecond) * elapsed / kUsPerSecond);
    if (allowed > granted_) {
        const int64_t raised = int64_t(budget) + (allowed - granted_);
        // The cap at 95000 per second is 3800. What it cuts off still counts as granted, so it is
        // not made up later.
        budget = int32_t(std::min<int64_t>(raised, perSecond / kCapDivisor));
        granted_ = allowed;
    }
    // Cleared only after the grant, so the old window's remainder is paid out first.
    if (restarted)
        granted_ = 0;
}
