/*
 * Prints a character map of the running update with the elapsed time and the highest retry counts.
 * Packets of the image show their own state, and the positions after it show the state of their
 * sector.
 */
#include <algorithm>
#include <cstdio>

#include "flasherlog.h"
#include "updatesession.h"

namespace {

constexpr int kProgressVerbosity = 2;
constexpr uint32_t kProgressIntervalMs = 2;
constexpr uint32_t kRowPackets = 80;

// The largest value and how many further entries share it.
template <typename Values>
std::pair<unsigned, unsigned> largest(const Values& values) {
    if (values.empty())
        return {0, 0};
    const unsigned top = *std::max_element(values.begin(), values.end());
    // The top entry itself is not counted: {0, 2, 1, 2} gives 2 and 1.
    return {top, static_cast<unsigned>(std::count(values.begin(), values.end(), top)) - 1};
}

}  // namespace

void UpdateSession::showProgress(bool force) {
    if (logVerbosity() < kProgressVerbosity || sectorState_.empty())
        return;
    const uint32_t now = nowMilliseconds();
    if (!force && now - lastProgressTime_ < kProgressIntervalMs)
        return;
    lastProgressTime_ = now;
    const uint32_t elapsed = now - startTime_;
    // 12345 ms prints as 12.3.
    std::printf("%3u.%1u:\n", elapsed / 1000, elapsed % 1000 / 100);
    // This is a packet number, not a row count: the first packet of the last sector. A value of
    // 200 gives rows starting at 0, 80 and 160; 0 or a failed lookup gives none.
    const int32_t rows = firstPacketOfSector(imageOffset_, sectorCount_ - 1, layout_, kPacketSize);
    for (uint32_t row = 0; rows > 0 && row < static_cast<uint32_t>(rows); row += kRowPackets) {
        for (uint32_t i = row; i < row + kRowPackets; ++i) {
            if (i < packetCount_) {
                std::putchar(packetState_[i]);
                continue;
            }
            // Past the end of flash there is no sector to show, so the row ends early.
            if (static_cast<uint64_t>(imageOffset_) + uint64_t{i} * kPacketSize >= flashSize_)
                break;
            const uint32_t address = baseAddress_ + i * kPacketSize;
            const int32_t s = sectorOfAddress(address, baseAddress_, imageOffset_, layout_);
            if (s < 0) {
                logMessage(kLogDebug, "could not get sector for addr 0x%08X", address);
                break;
            }
            std::putchar(sectorState_[s]);
        }
        std::putchar('\n');
    }
    const auto erase = largest(eraseRetries_);
    const auto write = largest(writeRetries_);
    std::printf("max retries: e:%2u(%3u) w:%2u(%3u)\n\n", erase.first, erase.second, write.first,
                write.second);
    std::fflush(stdout);
}
