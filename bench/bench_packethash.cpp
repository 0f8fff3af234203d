// Every packet-hash mode on a small and a full-size datagram, and our Poly1305 beside
// OpenSSL's: the form the build chose, and the portable 26-bit form the unit's 32-bit CPU runs
// where the chosen one is the 64-bit form. The run ends with their time ratios per size.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <string>
#include <vector>

#include "channel/channelkeyblock.h"
#include "channel/packethash.h"
#include "channel/poly1305.h"
#include "time_keeping_reporter.h"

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

using Poly1305Auth = void (*)(uint8_t*, const uint8_t*, size_t, const uint8_t*);

// A fresh one-time key per packet, as the encrypted transport uses it.
void poly1305_ours(benchmark::State& state, Poly1305Auth auth) {
    const std::vector<uint8_t> data = datagram(size_t(state.range(0)));
    uint8_t key[kPoly1305KeySize] = {1};
    uint8_t tag[kPoly1305TagSize];
    for (auto _ : state) {
        ++key[8];
        auth(tag, data.data(), data.size(), key);
        benchmark::DoNotOptimize(tag);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void poly1305_openssl(benchmark::State& state) {
    const std::vector<uint8_t> data = datagram(size_t(state.range(0)));
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "POLY1305", nullptr);
    EVP_MAC_CTX* context = EVP_MAC_CTX_new(mac);
    uint8_t key[kPoly1305KeySize] = {1};
    uint8_t tag[kPoly1305TagSize];
    size_t length = 0;
    for (auto _ : state) {
        ++key[8];
        EVP_MAC_init(context, key, sizeof key, nullptr);
        EVP_MAC_update(context, data.data(), data.size());
        EVP_MAC_final(context, tag, &length, sizeof tag);
        benchmark::DoNotOptimize(tag);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
    EVP_MAC_CTX_free(context);
    EVP_MAC_free(mac);
}

// Our Poly1305 forms beside OpenSSL's, per message size.
void print_ratios(const TimeKeepingReporter& times) {
    for (size_t size : kSizes) {
        const std::string arg = "/" + std::to_string(size);
        const double theirs = times.time("bench_poly1305_openssl" + arg);
        const double ours = times.time("bench_poly1305_ours" + arg);
        if (ours > 0 && theirs > 0)
            std::printf("poly1305 (%s) %zu bytes: ours / openssl time ratio %.2f\n",
                        poly1305_form(), size, ours / theirs);
        const double portable = times.time("bench_poly1305_limb26" + arg);
        if (portable > 0 && theirs > 0)
            std::printf("poly1305 (26-bit limbs) %zu bytes: ours / openssl time ratio %.2f\n", size,
                        portable / theirs);
    }
}

}  // namespace

int main(int argc, char** argv) {
    for (int mode = 0; mode <= kHashPoly1305; ++mode)
        benchmark::RegisterBenchmark(("bench_packet_hash_" + std::string(kModeNames[mode])).c_str(),
                                     packet_hash, mode)
            ->Arg(kSizes[0])
            ->Arg(kSizes[1]);
    benchmark::RegisterBenchmark("bench_poly1305_ours", poly1305_ours, poly1305_auth)
        ->Arg(kSizes[0])
        ->Arg(kSizes[1]);
#if TARVIK_POLY1305_LIMB44
    benchmark::RegisterBenchmark("bench_poly1305_limb26", poly1305_ours, poly1305_auth_limb26)
        ->Arg(kSizes[0])
        ->Arg(kSizes[1]);
#endif
    benchmark::RegisterBenchmark("bench_poly1305_openssl", poly1305_openssl)
        ->Arg(kSizes[0])
        ->Arg(kSizes[1]);

    benchmark::Initialize(&argc, argv);
    TimeKeepingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    print_ratios(reporter);
    benchmark::Shutdown();
    return 0;
}
