// A packet's way across a pair of flows: written as a record, cut into fragments, handed out,
// received, reassembled, acknowledged and released, beside the floor of any such design, the two
// copies of its bytes into the sender's and the receiver's buffers; the run ends with the ratios.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "tunnel/bondingtunnel.h"
#include "tunnel/flowgroup.h"
#include "tunnel/packetflow.h"

namespace {

constexpr uint32_t kCacheBuffers = 4096;

class CountingFlow : public PacketFlow {
  public:
    CountingFlow(FlowGroup& group, BondingTunnel& tunnel, PacketCache& cache)
        : PacketFlow(0, group, tunnel, cache, 1400, 12000, 16384, 1518) {}
    int kind() const override { return kIpFlow; }
    bool onPacket(const uint8_t* payload, size_t, uint16_t) override {
        benchmark::DoNotOptimize(payload);
        return true;
    }
};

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
        benchmark::DoNotOptimize(received.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}

// Prints as usual and keeps the times per packet for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs)
            nsPerPacket_[run.benchmark_name()] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }

    void printRatios() const {
        for (const char* size : {"64", "1396", "1518"}) {
            const double flows = find(std::string("bench_flow_pair/") + size);
            const double floor = find(std::string("bench_flow_copy_floor/") + size);
            if (flows > 0 && floor > 0)
                std::printf("%s-byte packets: %.1f ns across the flows, %.1f ns floor, %.1f x\n",
                            size, flows, floor, flows / floor);
        }
    }

  private:
    double find(const std::string& name) const {
        const auto it = nsPerPacket_.find(name);
        return it == nsPerPacket_.end() ? 0 : it->second;
    }
    std::map<std::string, double> nsPerPacket_;
};

}  // namespace

int main(int argc, char** argv) {
    for (int64_t length : {64, 1396, 1518}) {
        benchmark::RegisterBenchmark("bench_flow_pair", flow_pair)->Arg(length);
        benchmark::RegisterBenchmark("bench_flow_copy_floor", copy_floor)->Arg(length);
    }
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatios();
    benchmark::Shutdown();
    return 0;
}
