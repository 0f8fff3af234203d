// A packet's way across a pair of flows: written as a record, cut into fragments, handed out,
// received, reassembled, acknowledged and released, beside the floor of any such design, the two
// copies of its bytes into the sender's and the receiver's buffers; the run ends with the ratios.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "time_keeping_reporter.h"
#include "tunnel/bondingtunnel.h"
#include "tunnel/flowgroup.h"
#include "tunnel/packetflow.h"

namespace {

// Applied to the sender's and the receiver's cache separately, so a pair holds two caches of this
// size.
constexpr uint32_t kCacheBuffers = 4096;

class CountingFlow : public PacketFlow {
  public:
    CountingFlow(FlowGroup& group, BondingTunnel& tunnel, PacketCache& cache)
        : PacketFlow(0, group, tunnel, cache, 1400, 12000, 16384, 1518) {}
    int kind() const override { return kIpFlow; }
    // Passing the pointer to DoNotOptimize makes the delivered payload count as used, so the
    // compiler can't drop the work of producing it.
    bool onPacket(const uint8_t* payload, size_t, uint16_t) override {
        benchmark::DoNotOptimize(payload);
        return true;
    }
};

// The flows are constructed from references to the groups, tunnel and caches, so those must stay
// declared above them: members are built in declaration order and destroyed in reverse.
struct Pair {
    PacketCache senderCache, receiverCache;
    FlowGroup senderGroup, receiverGroup;
    BondingTunnel tunnel{nullptr};
    CountingFlow sender{senderGroup, tunnel, senderCache};
    CountingFlow receiver{receiverGroup, tunnel, receiverCache};

    Pair() {
        senderCache.resize(kCacheBuffers);
        receiverCache.resize(kCacheBuffers);
    }
    // Runs the whole exchange synchronously on one thread: each fragment is received, acknowledged
    // and released before the next is asked for, until the sender's group has no active flow left.
    void send(const uint8_t* packet, size_t length) {
        sender.writePacket(packet, length, 0);
        while (senderGroup.activeCount() > 0) {
            sender.flush();
            const std::optional<FragmentView> f = sender.nextFragment();
            receiver.receiver().receive(f->number, f->data, f->length);
            sender.sender().acknowledge(f->number);
            sender.sender().release();
        }
    }
};

// The packet and the pair are built outside the timed loop, so the flows' state carries over from
// one iteration to the next and setup isn't measured.
void flow_pair(benchmark::State& state) {
    const auto length = static_cast<size_t>(state.range(0));
    const std::vector<uint8_t> packet(length, 0x5a);
    Pair pair;
    for (auto _ : state)
        pair.send(packet.data(), packet.size());
    state.SetItemsProcessed(int64_t(state.iterations()));
}

void copy_floor(benchmark::State& state) {
    const auto length = static_cast<size_t>(state.range(0));
    const std::vector<uint8_t> packet(length, 0x5a);
    std::vector<uint8_t> sent(length), received(length);
    for (auto _ : state) {
        std::memcpy(sent.data(), packet.data(), length);
        std::memcpy(received.data(), sent.data(), length);
        // Exposing the pointer and then clobbering memory forces both copies to really be written
        // in every iteration.
        benchmark::DoNotOptimize(received.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}

// The flows beside the copy floor, per packet size.
void print_ratios(const TimeKeepingReporter& times) {
    // These must match the sizes registered in main, since the library appends the argument to the
    // name: Arg(64) gives "bench_flow_pair/64". A size without two positive times prints nothing,
    // which also avoids dividing by zero.
    for (const char* size : {"64", "1396", "1518"}) {
        const double flows = times.time(std::string("bench_flow_pair/") + size);
        const double floor = times.time(std::string("bench_flow_copy_floor/") + size);
        if (flows > 0 && floor > 0)
            std::printf("%s-byte packets: %.1f ns across the flows, %.1f ns floor, %.1f x\n", size,
                        flows, floor, flows / floor);
    }
}

}  // namespace

int main(int argc, char** argv) {
    for (int64_t length : {64, 1396, 1518}) {
        benchmark::RegisterBenchmark("bench_flow_pair", flow_pair)->Arg(length);
        benchmark::RegisterBenchmark("bench_flow_copy_floor", copy_floor)->Arg(length);
    }
    benchmark::Initialize(&argc, argv);
    TimeKeepingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Has to follow the run, which is what fills the reporter with times.
    print_ratios(reporter);
    benchmark::Shutdown();
    return 0;
}
