// Every packet-hash mode on a small and a full-size datagram (bench_poly1305 sets each Poly1305
// form beside OpenSSL's).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "channel/channelkeyblock.h"
#include "channel/packethash.h"

namespace {

constexpr size_t kSizes[] = {64, 1484};

const char* const kModeNames[] = {"sha256", "blake256", "blake3", "none", "simple", "poly1305"};

std::vector<uint8_t> datagram(size_t size) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = uint8_t(i * 131);
    return bytes;
}

// As the UDP transport calls it: the 32-byte key block with key length 16.
void packet_hash(benchmark::State& state, int mode) {
    const std::vector<uint8_t> data = datagram(size_t(state.range(0)));
    ChannelKeyBlock block;
    block.derive(packet_hash_sha256, 1, "session", "channel");
    const PacketHashFunction hash = select_packet_hash(mode);
    for (auto _ : state) {
        block.setPacketCounter(block.packetCounter() + 1);
        benchmark::DoNotOptimize(
            hash(data.data(), data.size(), block.bytes, ChannelKeyBlock::kHashKeyLength));
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

}  // namespace

int main(int argc, char** argv) {
    for (int mode = 0; mode <= kHashPoly1305; ++mode)
        benchmark::RegisterBenchmark(("bench_packet_hash_" + std::string(kModeNames[mode])).c_str(),
                                     packet_hash, mode)
            ->Arg(kSizes[0])
            ->Arg(kSizes[1]);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
