// Keeps the client tunnel's server list equal to what the configured server host names resolve
// to: at start-up on the main thread while the command file is replayed, afterwards on a thread
// of its own on a schedule. Only the main thread changes the tunnel: a finished pass hands its
// results over through the main loop's callback queue.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "eventloop/epollthread.h"
#include "tunnel/bondingtunnel.h"

// When passes run; tests shorten it.
struct LookupSchedule {
    int waitTimeoutMs = 1000;
    uint64_t passIntervalUs = 300'000'000;
    // After a pass that resolved nothing.
    uint64_t retryDelayUs = 5'000'000;
};

class LookupThread : public EPollThread {
  public:
    // The state hands the request and result lists between the two threads: the main thread
    // touches them only in NotStarted and ResultsReady, the lookup thread only in Idle and
    // Resolving.
    enum State : uint32_t { NotStarted = 0, Idle = 1, Resolving = 2, ResultsReady = 3 };

    static constexpr const char* kThreadName = "Lookup Thread";
    // A pass blocks in the resolver for as long as it takes.
    static constexpr int kWatchdogLimitMs = 15000;

    // Posts its results to the tunnel's event-loop thread.
    explicit LookupThread(BondingTunnel& tunnel, LookupSchedule schedule = {});
    ~LookupThread() override;

    // Main thread, before the start-up pass only (later calls do nothing): keeps the request and
    // resolves it at once.
    void addRequest(const std::string& host, const std::string& port);
    // Appends the addresses of one request to the results; false when there are none.
    bool resolveHost(const std::string& host, const std::string& port);
    // Main thread: the start-up pass and the end of every later one.
    void applyResults();
    static void applyResultsCallback(void* lookupThread);

    State state() const { return state_.load(std::memory_order_acquire); }
    // Fixed once the start-up pass has run.
    const std::vector<ServerEndpoint>& requests() const { return requests_; }
    // The lookup thread's own while it is Idle or Resolving.
    const std::vector<ServerEndpoint>& results() const { return results_; }

  protected:
    void onIteration() override;

  private:
    void setState(State state) { state_.store(state, std::memory_order_release); }

    BondingTunnel& tunnel_;
    LookupSchedule schedule_;
    std::atomic<State> state_{NotStarted};
    uint64_t lastPassTime_ = 0;  // microseconds of the monotonic clock
    std::vector<ServerEndpoint> requests_;
    std::vector<ServerEndpoint> results_;
};
