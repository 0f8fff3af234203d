// After warm-up, the device and cache paths move packets without touching the heap: every
// operator new of the process is counted.
#include <gtest/gtest.h>

#include <thread>

#include "allocation_counter.h"
#include "recording_tunnel.h"
#include "tun_test_network.h"
#include "tunnel/bondingtunneldevice.h"
#include "tunnel/packetdejitter.h"
#include "tunnel/tunnelenvironment.h"

namespace {

// Counts what it is handed and keeps nothing.
class CountingTunnel : public BondingTunnel {
  public:
    using BondingTunnel::BondingTunnel;
    void tick() override {}
    // Keeping a copy, as RecordingTunnel does, would itself call operator new and spoil the count.
    void onLocalPacket(const uint8_t* buffer, size_t length) override {
        (void)buffer;
        bytes += length;
        ++packets;
    }
    size_t packets = 0;
    size_t bytes = 0;
};

}  // namespace

namespace {

using namespace tun_test;

// The loop never runs here, so ticks and queue events are called by hand on the test's thread.
TEST(TunnelNoAllocation, DevicesAndCachesMovePacketsWithoutAllocating) {
    ASSERT_TRUE(enter_private_network());
    PassLoop loop;
    TunnelEnvironment environment(&loop, nlohmann::json{{"dejitterCacheSize", 64}});
    ASSERT_TRUE(bring_up(environment.tunDevice()->interfaceName()));
    CountingTunnel tunnel(&loop);
    environment.addTunnel(&tunnel);
    environment.tick();  // sizes the caches
    ASSERT_NE(environment.dejitterCache(), nullptr);
    const Bytes request = icmp_echo(1);
    const epoll_event readable{EPOLLIN, {}};

    // Taken after the setup, whose own allocations are allowed.
    const long before = allocations;
    // Four delays of ten packets make the 40 expected below; -1 skips the dejitter cache, and its
    // 64 places could hold all the others.
    for (int delayMs : {-1, 0, 2, 1}) {
        for (int i = 0; i < 10; ++i)
            environment.deliverPacket(request.data(), request.size(), delayMs);
    }
    PacketCache& cache = environment.packetCache();
    cache.giveBack(cache.take());
    // A tick writes out the packets that are due, and the queue events read the kernel's echo
    // replies into the tunnel. The pass limit ends the test if replies go missing.
    for (int pass = 0; pass < 1000 && tunnel.packets < 40; ++pass) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        environment.tick();
        for (size_t queue = 0; queue < environment.tunDevice()->queueCount(); ++queue)
            environment.tunDevice()->onQueueEvent(readable, queue);
    }
    EXPECT_EQ(allocations - before, 0);
    // Shows that the zero above was measured while packets really moved.
    EXPECT_EQ(tunnel.packets, 40u);
}

}  // namespace
