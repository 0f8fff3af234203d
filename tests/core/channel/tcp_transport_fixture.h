// A channel on a tunnel that records every packet its flows are given, ready for a TCP data
// transport: in the handshake state, with the tunnel's server at 127.0.0.1.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "channel/bondingchannel.h"
#include "channel/bondingchanneltcpdataconnection.h"
#include "channel/bondingchanneltcpdatatransport.h"
#include "tick_loop.h"
#include "tunnel/bondingtunnel.h"

struct DeliveredPacket {
    uint16_t flow;
    uint32_t fragment;
    std::string payload;
    bool operator==(const DeliveredPacket&) const = default;
};

class DeliveryTunnel : public BondingTunnel {
  public:
    explicit DeliveryTunnel(EPollThread* thread) : BondingTunnel(thread) {
        name = "t1";
        serverHost = "127.0.0.1";
    }
    bool deliverToFlow(uint16_t flowIndex, uint32_t fragment, const uint8_t* payload,
                       size_t length) override {
        if (refuseNext) {
            refuseNext = false;
            return false;
        }
        ++deliveredCount;
        if (!countOnly)
            delivered.push_back(
                {flowIndex, fragment, std::string(reinterpret_cast<const char*>(payload), length)});
        return true;
    }

    std::vector<DeliveredPacket> delivered;
    uint64_t deliveredCount = 0;
    bool refuseNext = false;
    bool countOnly = false;
};

class TcpTransportTest : public testing::Test {
  protected:
    // A fresh transport, as a handshake that agreed on mode 1 builds it.
    BondingChannelTCPDataTransport& newTransport() {
        channel->state = kChannelHandshake;
        EXPECT_TRUE(channel->createDataTransport(int(TransportMode::Tcp)));
        channel->dataTransport->replyToken = "TOKEN";
        return static_cast<BondingChannelTCPDataTransport&>(*channel->dataTransport);
    }
    BondingChannelTCPDataConnection& connection() {
        return static_cast<BondingChannelTCPDataTransport&>(*channel->dataTransport).connection();
    }

    TickLoop loop;
    DeliveryTunnel tunnel{&loop};
    std::unique_ptr<BondingChannel> channel = std::make_unique<BondingChannel>(&tunnel, 0);
};

// The peer's side of the frames, written here by hand so that it does not share the
// transport's encoder.
inline std::string tcp_frame(uint16_t sequence, uint16_t flow, uint32_t fragment,
                             const std::string& payload) {
    const size_t n = payload.size();
    const char head[] = {char(sequence >> 8), char(sequence),       char(flow >> 8),
                         char(flow),          char(fragment >> 24), char(fragment >> 16),
                         char(fragment >> 8), char(fragment),       char(n >> 8),
                         char(n & 0xff)};
    return std::string(head, sizeof head) + payload;
}
