// The errors a tunnel's parts run into, kept in one short list until the tick reports them to the
// server, and the flag that asks the tick to restart the tunnel. Errors may be recorded from any
// thread, so the list has a mutex of its own.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct TunnelErrorEntry {
    int32_t type = 0;
    std::string message;
    // How often the same error came again after the first time.
    int32_t repetitions = 0;
};

class TunnelErrorList {
  public:
    static constexpr size_t kMaxEntries = 64;
    static constexpr uint64_t kReportIntervalUs = 30000;

    // Logs the error; a repeat of the last entry only counts, a full list drops a new one.
    void add(int32_t type, const std::string& message, bool restart);
    void requestRestart() { restart_ = true; }
    // Whether a restart was asked for since the last call.
    bool takeRestart() { return restart_.exchange(false); }

    // When errors are listed and the last report is at least the interval ago: the compact JSON
    // array of the entries, in list order; the list is emptied and the report time becomes now.
    // Entries that would push the report past the 16-bit length of its packet are left out.
    std::optional<std::string> takeReport(uint64_t nowUs);

  private:
    std::mutex mutex_;
    std::vector<TunnelErrorEntry> entries_;
    std::atomic<bool> restart_{false};
    uint64_t lastReportUs_ = 0;
};
