/*
 * Gathers errors under a mutex and, once the interval has passed, swaps the whole list out so that
 * the report is built and logged without the lock. The restart request travels apart from the list
 * in an atomic flag, so it gets through even when the list is full.
 */
#include "tunnel/tunnelerrorlist.h"

#include "base/log.h"
#include "channel/tunnelcontrolpacket.h"
#include "settings/jsonutilities.h"

void TunnelErrorList::add(int32_t type, const std::string& message, bool restart) {
    LOG(logging::kError, "Internal Error #{}: {}", type, message);
    std::lock_guard lock(mutex_);
    // Just the last entry is compared: A, A, B, A gives three entries, the first with repetitions
    // 1.
    if (!entries_.empty() && entries_.back().type == type && entries_.back().message == message)
        ++entries_.back().repetitions;
    else if (entries_.size() < kMaxEntries)
        entries_.push_back({type, message, 0});
    if (restart)
        restart_ = true;
}

std::optional<std::string> TunnelErrorList::takeReport(uint64_t nowUs) {
    std::vector<TunnelErrorEntry> taken;
    {
        std::lock_guard lock(mutex_);
        if (entries_.empty() || nowUs - lastReportUs_ < kReportIntervalUs)
            return std::nullopt;
        taken.swap(entries_);
        lastReportUs_ = nowUs;
    }
    LOG(logging::kInfo, "Reporting {} errors to remote", taken.size());
    std::string report = "[";
    for (const TunnelErrorEntry& entry : taken) {
        const std::string item = compact_json(
            {{"message", entry.message}, {"repetitions", entry.repetitions}, {"type", entry.type}});
        // The 2 leaves room for a comma and the closing bracket. A shorter entry further on may
        // still fit.
        if (report.size() + item.size() + 2 > size_t(TunnelControlPacket::kMaxTextBytes)) {
            LOG(logging::kWarning, "Error report full, {} byte entry left out", item.size());
            continue;
        }
        if (report.size() > 1)
            report += ',';
        report += item;
    }
    return report + ']';
}
