// After warm-up, packets cross a pair of flows without touching the heap: written, cut into
// fragments, received out of order, reassembled, acknowledged and released. Every operator new
// of the process is counted.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <optional>
#include <vector>

#include "tunnel/bondingtunnel.h"
#include "tunnel/flowgroup.h"
#include "tunnel/packetflow.h"

namespace {

// Atomic because operator new can be called from any thread.
std::atomic<int> allocations{0};

}  // namespace

// Replaces the global operator new for the whole program; the default array form calls it too. A
// request for zero bytes asks malloc for one, since malloc(0) may return null, which would look
// like a failure here.
void* operator new(size_t size) {
    ++allocations;
    if (void* p = std::malloc(size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}
// Memory now comes from malloc, so both forms of delete must hand it to free.
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, size_t) noexcept {
    std::free(p);
}

namespace {

// Keeps totals only: storing the received packets would allocate and spoil the count.
class CountingFlow : public PacketFlow {
  public:
    CountingFlow(FlowGroup& group, BondingTunnel& tunnel, PacketCache& cache)
        : PacketFlow(0, group, tunnel, cache, 1400, 12000, 16384, 1518) {}
    int kind() const override { return kIpFlow; }
    bool onPacket(const uint8_t*, size_t length, uint16_t) override {
        ++packets;
        bytes += length;
        return true;
    }
    size_t packets = 0;
    size_t bytes = 0;
};

// Sends `count` packets of cycling sizes from `from` to `to`, every pair of fragments swapped.
void transfer(CountingFlow& from, CountingFlow& to, FlowGroup& group, int count) {
    static const size_t kSizes[] = {60, 1500, 1396, 576, 1518, 1};
    static const uint8_t kPacket[1518] = {};
    // Lives across packets, so a swapped pair may come from two different writes.
    std::optional<FragmentView> held;
    for (int i = 0; i < count; ++i) {
        const size_t length = kSizes[static_cast<size_t>(i) % std::size(kSizes)];
        ASSERT_TRUE(from.writePacket(kPacket, length, static_cast<uint16_t>(i)));
        while (group.activeCount() > 0) {
            from.flush();
            std::optional<FragmentView> f = from.nextFragment();
            ASSERT_TRUE(f);
            if (!held) {
                held = f;
                continue;
            }
            // The newer fragment is delivered first, so the receiver has to put the two back in
            // order.
            for (const FragmentView& v : {*f, *held}) {
                ASSERT_TRUE(to.receiver().receive(v.number, v.data, v.length));
                from.sender().acknowledge(v.number);
            }
            held.reset();
            // Released only after both fragments were received and acknowledged, when their views
            // are no longer read.
            from.sender().release();
        }
    }
    // An odd number of fragments leaves one over. Without this the last bytes would never arrive
    // and its buffer would stay in use.
    if (held) {
        ASSERT_TRUE(to.receiver().receive(held->number, held->data, held->length));
        from.sender().acknowledge(held->number);
        from.sender().release();
    }
}

TEST(FlowNoAllocation, PacketsCrossAPairOfFlowsWithoutAllocating) {
    // Caches and groups are declared before the flows that refer to them, so they are destroyed
    // after them.
    PacketCache senderCache, receiverCache;
    ASSERT_TRUE(senderCache.resize(4096));
    ASSERT_TRUE(receiverCache.resize(4096));
    FlowGroup senderGroup, receiverGroup;
    BondingTunnel tunnel(nullptr);
    CountingFlow sender(senderGroup, tunnel, senderCache);
    CountingFlow receiver(receiverGroup, tunnel, receiverCache);
    ASSERT_NO_FATAL_FAILURE(transfer(sender, receiver, senderGroup, 1000));  // warm-up

    const int before = allocations;
    ASSERT_NO_FATAL_FAILURE(transfer(sender, receiver, senderGroup, 100000));
    EXPECT_EQ(allocations - before, 0);
    // Both runs count: 1000 warm-up packets and 100000 measured ones.
    EXPECT_EQ(receiver.packets, 101000u);
    EXPECT_EQ(senderCache.inUse(), 0u);
}

}  // namespace
