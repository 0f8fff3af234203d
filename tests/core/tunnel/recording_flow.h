// A packet flow that records the records its receiver cuts, and a tunnel that records the errors
// reported to it, for tests of the flows without channels or devices.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tunnel/bondingtunnel.h"
#include "tunnel/packetflow.h"

class ErrorRecordingTunnel : public BondingTunnel {
  public:
    struct Error {
        int type;
        std::string message;
        bool restart;
    };

    ErrorRecordingTunnel() : BondingTunnel(nullptr) {}
    void addError(int type, const std::string& message, bool restart) override {
        errors.push_back({type, message, restart});
    }

    std::vector<Error> errors;
};

class RecordingFlow : public PacketFlow {
  public:
    static constexpr uint32_t kLookahead = 16384;
    static constexpr uint16_t kLargestRecord = 1518;

    RecordingFlow(FlowGroup& group, BondingTunnel& tunnel, PacketCache& cache,
                  uint32_t fragmentSize = kMaxFragmentPayloadBytes, uint32_t queueLength = 12000)
        : PacketFlow(0, group, tunnel, cache, fragmentSize, queueLength, kLookahead,
                     kLargestRecord) {}

    int kind() const override { return kIpFlow; }
    bool onPacket(const uint8_t* payload, size_t length, uint16_t tag) override {
        if (packets.size() == refuseAt) {
            refuseAt = kNever;
            return false;
        }
        packets.emplace_back(payload, payload + length);
        tags.push_back(tag);
        readInPlace.push_back(insideBacklog(payload, length));
        return true;
    }

    static constexpr size_t kNever = ~size_t{0};
    // The record that would become packet number `refuseAt` is refused once.
    size_t refuseAt = kNever;
    std::vector<std::vector<uint8_t>> packets;
    std::vector<uint16_t> tags;
    // Per packet: read straight from its fragment in the backlog, not copied.
    std::vector<bool> readInPlace;

  private:
    bool insideBacklog(const uint8_t* payload, size_t length) {
        const FragmentBacklog& backlog = receiver().backlog();
        for (uint32_t i = 0; i < backlog.size(); ++i) {
            const uint8_t* start = backlog.at(i)->payload;
            if (payload >= start && payload + length <= start + backlog.at(i)->length)
                return true;
        }
        return false;
    }
};
