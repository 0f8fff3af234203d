// A data transport that records where the channel sent each packet, and a flow with a given index
// whose fragments are queued one stream byte each: the parts of the QoS group tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "channel/abstractchanneldatatransport.h"
#include "channel/bondingchannel.h"
#include "tunnel/packetflow.h"

struct Sent {
    uint32_t channel;
    uint16_t flow;
    uint32_t fragment;
};

// Takes every packet the channel hands it and records where it went, as far as the list's
// reserved room goes, so that sending never allocates.
class RecordingTransport : public AbstractChannelDataTransport {
  public:
    RecordingTransport(BondingChannel& owner, std::vector<Sent>& sent)
        : AbstractChannelDataTransport(owner), sent_(sent) {}

    void connect(const std::string&, ChannelHost&) override {}
    bool sendRaw(const uint8_t*, size_t) override { return true; }
    bool sendDataPacket(uint16_t, uint16_t flowIndex, uint32_t fragment, const uint8_t*,
                        size_t) override {
        if (sent_.size() < sent_.capacity())
            sent_.push_back({channel.index, flowIndex, fragment});
        return true;
    }
    void close() override {}
    void flush() override {}
    int onDataReceived(uint8_t*, size_t) override { return 1; }
    void setSocketBuffers(int, int) override {}

  private:
    std::vector<Sent>& sent_;
};

// A flow with a given index whose fragments are queued one stream byte each.
class QueueFlow : public PacketFlow {
  public:
    QueueFlow(uint16_t index, FlowGroup& group, BondingTunnel& tunnel, PacketCache& cache)
        : PacketFlow(index, group, tunnel, cache, kMaxFragmentPayloadBytes, kQueueLength,
                     kLookahead, kLargestRecord) {}

    int kind() const override { return kIpFlow; }
    bool onPacket(const uint8_t*, size_t, uint16_t) override { return true; }

    void queue(int fragments) {
        const uint8_t byte = 0;
        for (int i = 0; i < fragments; ++i)
            ASSERT_EQ(writeStream(&byte, 1, true), 1u);
    }

  private:
    static constexpr uint32_t kQueueLength = 1000;
    static constexpr uint32_t kLookahead = 16384;
    static constexpr uint16_t kLargestRecord = 1518;
};
