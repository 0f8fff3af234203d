// Finds out which kind of device is on the port: every known source tries the real port at once
// through a pseudo terminal of its own, and the first that decodes a message names the type.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "serial.h"

namespace vxg {

class detection : public serial {
  public:
    // Longest attempt, and when the candidates send their probe requests within it.
    static constexpr int kAttemptSeconds = 10;
    static constexpr int kProbeSeconds = 6;
    static constexpr unsigned kCandidateReadBytes = 63;

    // Observes one candidate; tells the detection its type name once the candidate decoded a
    // message of its own (a raw unit, not a per-field pair).
    class obs : public observer, public subject {
      public:
        explicit obs(const std::string& type) : name(type) {}
        void update(message* msg) override;

        std::string name;
    };

    using creator = std::function<std::unique_ptr<serial>()>;

    detection();
    // Closes every master, then the real port.
    ~detection() override;

    // The real port's bytes go to every candidate.
    void on_data() override;
    // The first candidate's report ends the attempt.
    void update(message* msg) override;
    void start() override {}
    void request() override {}

    // A candidate's request, read from its master, goes to the real port.
    void from_candidate(int fd, void*);

    std::string result = "unknown";
    std::vector<int> masters;
    std::vector<std::pair<std::string, creator>> candidates;
};

// One attempt on the device; the detected type or "unknown". Throws std::runtime_error when the
// real port cannot be opened.
std::string detect_source(detection& d, const std::string& device, int32_t rate, bool announce);

// Runs the event loop for that many seconds.
void pause_in_loop(int seconds);

}  // namespace vxg
