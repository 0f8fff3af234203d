// Sending, receiving and acknowledging must not allocate once the channel is built: every
// operator new of the process is counted while 100000 packets go through.
#include <arpa/inet.h>

#include "allocation_counter.h"
#include "channel_fixture.h"

namespace {

using NoAllocation = ChannelFixture;

constexpr uint32_t kWarmUpPackets = 2000;
constexpr uint32_t kCountedPackets = 100000;
constexpr uint32_t kPacketsPerTick = 32;

uint8_t peerBytes[1 << 16];

// One round of the data path: a packet out and one in, its acknowledgement back, either alone
// or as a grouped entry, and every few packets a tick that writes the acknowledgements out.
void run_packets(ChannelFixture& t, uint32_t first, uint32_t count) {
    for (uint32_t i = first; i < first + count; ++i) {
        ASSERT_TRUE(t.send(1, i));
        const auto sequence = uint16_t(t.channel->sendCounter - 1);
        ASSERT_TRUE(t.channel->onDataPacket(uint16_t(i), 1, i, nullptr, 0));
        t.advance(100);
        if (i % 2 == 0) {
            t.channel->onPacketAcknowledged(sequence, true);
        } else {
            const uint8_t entry[] = {0, 1, uint8_t(sequence >> 8), uint8_t(sequence), 0};
            ASSERT_EQ(t.channel->readGroupAckEntry(entry, sizeof entry, true), 5);
        }
        if (i % kPacketsPerTick == 0) {
            t.tunnel.redundantAcks = (i / kPacketsPerTick) % 2 == 1;
            uint8_t group[64];
            if (t.tunnel.redundantAcks)
                t.channel->writeGroupAckEntry(group, sizeof group);
            t.channel->tick();
            while (::read(t.peer, peerBytes, sizeof peerBytes) > 0) {
            }
        }
    }
}

TEST_F(NoAllocation, HundredThousandPacketsSentReceivedAndAcknowledged) {
    connectControl();
    channel->stats()->idleLatency = 1000;
    channel->packetLimit = 1000000;
    run_packets(*this, 0, kWarmUpPackets);
    const long before = allocations;
    run_packets(*this, kWarmUpPackets, kCountedPackets);
    EXPECT_EQ(allocations - before, 0);
    EXPECT_EQ(channel->stats()->total.sent, kWarmUpPackets + kCountedPackets);
    EXPECT_GT(channel->stats()->total.sentAcked, kCountedPackets);
    EXPECT_EQ(channel->stats()->total.sentLost, 0u);
    EXPECT_GT(channel->stats()->total.received, kCountedPackets);
}

}  // namespace
