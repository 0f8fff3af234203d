// A channel on a real tunnel whose flow calls are recorded, with a data transport that keeps
// what it was given and a control connection on one end of a socket pair.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <vector>

#include "channel/bondingchannel.h"
#include "channel/bondingchannelcontrolconnection.h"
#include "channel/datapacketheader.h"
#include "eventloop/epollthread.h"
#include "tunnel/bondingtunnel.h"

// The flows are the tunnel's: record what the channel hands them, without allocating once
// the lists are reserved.
class RecordingTunnel : public BondingTunnel {
  public:
    struct Resend {
        uint16_t flow;
        uint32_t fragment;
        BondingChannel* excluded;
    };

    explicit RecordingTunnel(EPollThread* thread) : BondingTunnel(thread) {
        resends.reserve(kReserved);
        acknowledged.reserve(kReserved);
    }

    void onFlowAcknowledged(uint16_t flowIndex, uint32_t fragment) override {
        if (acknowledged.size() < acknowledged.capacity())
            acknowledged.push_back(fragment);
        (void)flowIndex;
    }
    bool resendFragment(uint16_t flowIndex, uint32_t fragment,
                        BondingChannel* lostChannel) override {
        if (!acceptResends)
            return false;
        if (resends.size() < resends.capacity())
            resends.push_back({flowIndex, fragment, lostChannel});
        return true;
    }
    bool deliverToFlow(uint16_t flowIndex, uint32_t fragment, const uint8_t* payload,
                       size_t length) override {
        (void)flowIndex, (void)fragment, (void)payload, (void)length;
        return acceptDelivery;
    }

    static constexpr size_t kReserved = 200000;
    std::vector<Resend> resends;
    std::vector<uint32_t> acknowledged;
    bool acceptResends = true;
    bool acceptDelivery = true;
};

// Keeps the last packet and the send counter the channel stored before handing it over.
class RecordingTransport : public AbstractChannelDataTransport {
  public:
    explicit RecordingTransport(BondingChannel& owner) : AbstractChannelDataTransport(owner) {}

    void connect(const std::string&, ChannelHost&) override {}
    bool sendRaw(const uint8_t*, size_t) override { return accept; }
    bool sendDataPacket(uint16_t sequence, uint16_t flowIndex, uint32_t fragment,
                        const uint8_t* payload, size_t length) override {
        (void)payload;
        if (!accept)
            return false;
        last = {sequence, flowIndex, fragment};
        lastLength = length;
        lastCounter = channel.sendKeyBlock.packetCounter();
        ++packets;
        return true;
    }
    void close() override {}
    void flush() override {}
    int onDataReceived(uint8_t*, size_t) override { return 1; }
    void setSocketBuffers(int, int) override {}

    bool accept = true;
    DataPacketHeader last{};
    size_t lastLength = 0;
    uint64_t lastCounter = 0;
    uint64_t packets = 0;
};

struct ChannelFixture : ::testing::Test {
    static constexpr uint64_t kStart = 1000000000;  // tunnel time at the start of each test

    ChannelFixture() {
        tunnel.now = kStart;
        tunnel.redundantAcks = false;
        channel = std::make_unique<BondingChannel>(&tunnel, 0);
        auto owned = std::make_unique<RecordingTransport>(*channel);
        transport = owned.get();
        channel->dataTransport = std::move(owned);
        channel->state = kChannelConnected;
    }

    ~ChannelFixture() override {
        if (peer != -1)
            ::close(peer);
    }

    // Gives the control connection one end of a stream pair; the test reads the other.
    void connectControl() {
        int ends[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, ends), 0);
        ASSERT_TRUE(channel->controlConnection->assignSocket(ends[0]));
        peer = ends[1];
    }

    // Everything the peer end has received so far.
    std::vector<uint8_t> drainControl() {
        std::vector<uint8_t> bytes;
        uint8_t chunk[65536];
        for (ssize_t n; (n = ::read(peer, chunk, sizeof chunk)) > 0;)
            bytes.insert(bytes.end(), chunk, chunk + n);
        return bytes;
    }

    bool send(uint16_t flow = 1, uint32_t fragment = 0, bool forced = true) {
        static const uint8_t payload[64] = {};
        return channel->sendDataPacket(flow, fragment, payload, sizeof payload, forced);
    }

    void advance(uint64_t us) { tunnel.now += us; }

    EPollThread loop{"main", 5, false};
    RecordingTunnel tunnel{&loop};
    std::unique_ptr<BondingChannel> channel;
    RecordingTransport* transport = nullptr;
    int peer = -1;
};
