// Each Poly1305 form this CPU runs beside OpenSSL's, through EVP_MAC and through EVP_PKEY, on a
// small and a full-size datagram, with a fresh one-time key per packet as the encrypted transport
// uses it. Every benchmark repeats kRepeats times (--benchmark_repetitions may say otherwise), the
// repeats of all of them interleaved in random order, and the run ends with each form's
// throughput over OpenSSL's: the median of the per-repeat ratios and their range.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "channel/poly1305.h"

namespace {

constexpr size_t kSizes[] = {64, 1484};
constexpr int kRepeats = 5;
constexpr double kMinSecondsPerRepeat = 0.2;

std::vector<uint8_t> datagram(size_t size) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = uint8_t(i * 131);
    return bytes;
}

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

void poly1305_evp_mac(benchmark::State& state) {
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

void poly1305_evp_pkey(benchmark::State& state) {
    const std::vector<uint8_t> data = datagram(size_t(state.range(0)));
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    uint8_t key[kPoly1305KeySize] = {1};
    uint8_t tag[kPoly1305TagSize];
    for (auto _ : state) {
        ++key[8];
        EVP_PKEY* pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_POLY1305, nullptr, key, sizeof key);
        size_t length = sizeof tag;
        EVP_DigestSignInit(context, nullptr, nullptr, nullptr, pkey);
        EVP_DigestSignUpdate(context, data.data(), data.size());
        EVP_DigestSignFinal(context, tag, &length);
        EVP_MD_CTX_reset(context);
        EVP_PKEY_free(pkey);
        benchmark::DoNotOptimize(tag);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
    EVP_MD_CTX_free(context);
}

// The console reporter that keeps every repeat's time (ns) by benchmark name and argument.
class RepeatReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs)
            if (run.run_type == Run::RT_Iteration)
                times_[key(run.run_name.function_name, run.run_name.args)].push_back(
                    run.GetAdjustedRealTime());
        ConsoleReporter::ReportRuns(runs);
    }

    const std::vector<double>& times(const std::string& name, size_t size) {
        return times_[key(name, std::to_string(size))];
    }

  private:
    static std::string key(const std::string& name, const std::string& args) {
        return name + "/" + args;
    }

    std::map<std::string, std::vector<double>> times_;
};

std::string benchName(const char* form) {
    std::string name = std::string("bench_poly1305_") + form;
    std::replace(name.begin(), name.end(), ' ', '_');
    return name;
}

// Throughput over the reference's per repeat (reference time over ours): median, lowest, highest.
void printRatio(RepeatReporter& reporter, const std::string& ours, const std::string& theirs,
                size_t size) {
    const std::vector<double>& a = reporter.times(ours, size);
    const std::vector<double>& b = reporter.times(theirs, size);
    std::vector<double> ratios;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i)
        if (a[i] > 0)
            ratios.push_back(b[i] / a[i]);
    if (ratios.empty())
        return;
    std::sort(ratios.begin(), ratios.end());
    std::printf("%s / %s at %zu bytes: throughput ratio median %.2f (%.2f-%.2f, %zu repeats)\n",
                ours.c_str(), theirs.c_str(), size, ratios[ratios.size() / 2], ratios.front(),
                ratios.back(), ratios.size());
}

void registerAll(benchmark::internal::Benchmark* bench) {
    bench->Arg(int64_t(kSizes[0]))
        ->Arg(int64_t(kSizes[1]))
        ->MinTime(kMinSecondsPerRepeat)
        ->ReportAggregatesOnly(false);
}

}  // namespace

int main(int argc, char** argv) {
    for (const Poly1305Form& form : poly1305_forms())
        if (form.runs)
            registerAll(benchmark::RegisterBenchmark(benchName(form.name).c_str(), poly1305_ours,
                                                     form.auth));
    registerAll(benchmark::RegisterBenchmark("bench_poly1305_evp_mac", poly1305_evp_mac));
    registerAll(benchmark::RegisterBenchmark("bench_poly1305_evp_pkey", poly1305_evp_pkey));

    // Repeats interleaved, so that a slow spell of the shared machine hits every row alike. The
    // command line comes after these and may change them.
    std::vector<char*> args(argv, argv + argc);
    char interleave[] = "--benchmark_enable_random_interleaving=true";
    std::string repeats = "--benchmark_repetitions=" + std::to_string(kRepeats);
    args.insert(args.begin() + 1, {interleave, repeats.data()});
    int count = int(args.size());
    benchmark::Initialize(&count, args.data());
    RepeatReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    std::printf("chosen form: %s\n", poly1305_form());
    for (size_t size : kSizes)
        for (const Poly1305Form& form : poly1305_forms())
            if (form.runs)
                for (const char* reference : {"bench_poly1305_evp_mac", "bench_poly1305_evp_pkey"})
                    printRatio(reporter, benchName(form.name), reference, size);
    benchmark::Shutdown();
    return 0;
}
