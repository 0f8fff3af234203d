// The statistics block of a channel, read by the tunnel status, the monitor samples and the
// channel ordering of the QoS groups.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>

struct ChannelCounters {
    uint32_t sent = 0;          // data packets sent
    uint32_t received = 0;      // received sequence numbers acknowledged
    uint32_t sentLost = 0;      // sent packets handed back to the tunnel as lost
    uint32_t receivedLost = 0;  // gaps in the acknowledged received numbers
    uint32_t sentAcked = 0;     // sent packets retired as acknowledged

    ChannelCounters operator-(const ChannelCounters& earlier) const {
        return {sent - earlier.sent, received - earlier.received, sentLost - earlier.sentLost,
                receivedLost - earlier.receivedLost, sentAcked - earlier.sentAcked};
    }
};

// The counters' increase over the last complete window of a fixed length.
struct CounterWindow {
    uint64_t start = 0;  // tunnel time the current window began
    ChannelCounters previous;
    ChannelCounters delta;

    // Closes the window once `lengthUs` has passed; true when it did.
    bool close(uint64_t now, uint64_t lengthUs, const ChannelCounters& totals) {
        if (now - start < lengthUs)
            return false;
        delta = totals - previous;
        previous = totals;
        start = now;
        return true;
    }
};

// {"received","receivedLost","sent","sentAcked","sentLost"}, as the status and the monitor show it.
inline nlohmann::json channel_counters_to_json(const ChannelCounters& counters) {
    return {{"sent", counters.sent},
            {"received", counters.received},
            {"sentLost", counters.sentLost},
            {"receivedLost", counters.receivedLost},
            {"sentAcked", counters.sentAcked}};
}

struct ChannelStats {
    int32_t inTransit = 0;        // sent, neither acknowledged nor handed back
    uint64_t currentLatency = 0;  // smoothed round-trip time, µs
    // The loss sweep's slower pair, as TCP times its retransmissions: the round-trip time
    // weighted 1/8 per sample and the mean deviation of the samples from it, µs.
    uint64_t steadyLatency = 0;
    uint64_t latencyVariation = 0;
    uint64_t idleLatency = 0;  // round-trip time of the idle line, µs; 0 until a sample
    ChannelCounters total;
    CounterWindow halfSecond;
    CounterWindow second;
    CounterWindow step;
};
