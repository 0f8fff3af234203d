// The send window per packet with 1000 packets in flight: sending, acknowledging and the
// sweep that retires them, each beside a plain loop that only writes or reads the same slot
// bytes in an array (its floor); the run ends with the ratios.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "channel/bondingchannel.h"
#include "eventloop/epollthread.h"
#include "time_keeping_reporter.h"
#include "tunnel/bondingtunnel.h"

namespace {

constexpr int kInFlight = 1000;
constexpr uint16_t kFlow = 1;
constexpr int kPayloadBytes = 64;

// Takes every packet, as a transport with room in its queue does.
class NullTransport : public AbstractChannelDataTransport {
  public:
    using AbstractChannelDataTransport::AbstractChannelDataTransport;
    void connect(const std::string&, ChannelHost&) override {}
    bool sendRaw(const uint8_t*, size_t) override { return true; }
    bool sendDataPacket(uint16_t, uint16_t, uint32_t, const uint8_t* payload, size_t) override {
        benchmark::DoNotOptimize(payload);
        return true;
    }
    void close() override {}
    void flush() override {}
    int onDataReceived(uint8_t*, size_t) override { return 1; }
    void setSocketBuffers(int, int) override {}
};

// The flows take every acknowledgement and resend.
class QuietTunnel : public BondingTunnel {
  public:
    using BondingTunnel::BondingTunnel;
    void onFlowAcknowledged(uint16_t, uint32_t) override {}
    bool resendFragment(uint16_t, uint32_t, BondingChannel*) override { return true; }
};

struct Bench {
    EPollThread loop{"main", 5, false};
    QuietTunnel tunnel{&loop};
    std::unique_ptr<BondingChannel> channel = std::make_unique<BondingChannel>(&tunnel, 0);
    uint8_t payload[kPayloadBytes] = {};

    Bench() {
        channel->dataTransport = std::make_unique<NullTransport>(*channel);
        channel->state = kChannelConnected;
        channel->stats()->idleLatency = 1000;
        for (int i = 0; i < kInFlight; ++i)
            send();
    }
    void send() {
        channel->sendDataPacket(kFlow, uint32_t(channel->sendCounter), payload, kPayloadBytes,
                                true);
        tunnel.now += 10;
    }
    uint16_t oldest() const { return uint16_t(channel->sendCounter - kInFlight); }
};

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Each iteration is one batch of kInFlight packets; only the named phase is timed.
enum class Phase { kSend, kAcknowledge, kSweep };

void window_phase(benchmark::State& state, Phase phase) {
    Bench b;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        double timed = 0;
        for (int i = 0; i < kInFlight; ++i)
            b.send();
        if (phase == Phase::kSend)
            timed = seconds_since(start);
        start = std::chrono::steady_clock::now();
        for (int i = 0; i < kInFlight; ++i)
            b.channel->onPacketAcknowledged(uint16_t(b.oldest() - kInFlight + i), true);
        if (phase == Phase::kAcknowledge)
            timed = seconds_since(start);
        start = std::chrono::steady_clock::now();
        b.channel->sweepSendWindow();
        if (phase == Phase::kSweep)
            timed = seconds_since(start);
        state.SetIterationTime(timed);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kInFlight);
}

// The floor of each phase: the 24-byte slot written on sending, its state written on
// acknowledging and read back on retiring, in a table of the same size.
void window_floor(benchmark::State& state, Phase phase) {
    auto table = std::make_unique<SentPacketSlot[]>(BondingChannel::kPacketTableSize);
    uint64_t counter = 0;
    uint64_t now = 0;
    uint32_t retired = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        double timed = 0;
        for (int i = 0; i < kInFlight; ++i, ++counter, now += 10)
            table[uint16_t(counter)] = {SentPacketSlot::kInFlight, kFlow, uint32_t(counter), now};
        benchmark::ClobberMemory();
        if (phase == Phase::kSend)
            timed = seconds_since(start);
        start = std::chrono::steady_clock::now();
        for (int i = 0; i < kInFlight; ++i)
            table[uint16_t(counter - kInFlight + i)].state = SentPacketSlot::kAcked;
        benchmark::ClobberMemory();
        if (phase == Phase::kAcknowledge)
            timed = seconds_since(start);
        start = std::chrono::steady_clock::now();
        for (int i = 0; i < kInFlight; ++i)
            retired += table[uint16_t(counter - kInFlight + i)].state;
        benchmark::DoNotOptimize(retired);
        if (phase == Phase::kSweep)
            timed = seconds_since(start);
        state.SetIterationTime(timed);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kInFlight);
}

// Each phase beside its floor, per packet: a run times kInFlight packets.
void print_ratios(const TimeKeepingReporter& times) {
    for (const char* name : {"send", "acknowledge", "sweep"}) {
        const double ns =
            times.time(std::string("bench_window_") + name + "/manual_time") / kInFlight;
        const double floor =
            times.time(std::string("bench_floor_") + name + "/manual_time") / kInFlight;
        if (ns > 0 && floor > 0)
            std::printf("%s: %.2f ns per packet, floor %.2f ns, %.1f x the floor\n", name, ns,
                        floor, ns / floor);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::pair<const char*, Phase> phases[] = {
        {"send", Phase::kSend}, {"acknowledge", Phase::kAcknowledge}, {"sweep", Phase::kSweep}};
    for (const auto& [name, phase] : phases) {
        benchmark::RegisterBenchmark((std::string("bench_window_") + name).c_str(), window_phase,
                                     phase)
            ->UseManualTime();
        benchmark::RegisterBenchmark((std::string("bench_floor_") + name).c_str(), window_floor,
                                     phase)
            ->UseManualTime();
    }

    benchmark::Initialize(&argc, argv);
    TimeKeepingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    print_ratios(reporter);
    benchmark::Shutdown();
    return 0;
}
