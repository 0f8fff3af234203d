// Sending and receiving through the UDP transports must not allocate after warm-up: every
// operator new of the process is counted while datagrams go both ways.

#include "allocation_counter.h"
#include "transport_pair.h"

namespace {

using Path = TransportPair::Path;

struct Case {
    int transportMode;
    int hashMode;
    TransportPair::Path path;
};

class UdpNoAllocation : public TransportPair, public testing::WithParamInterface<Case> {};

constexpr uint32_t kWarmUp = 64;
// 4992 is 156 batches of 32, so after the warm-up's two batches the fragment numbers run from 64
// to 5055.
constexpr uint32_t kCounted = 4992;  // whole batches
constexpr uint32_t kBatch = 32;

TEST_P(UdpNoAllocation, BothDirections) {
    build(GetParam().transportMode, GetParam().hashMode, GetParam().path);
    static const uint8_t payload[1400] = {};
    // A failed ASSERT_TRUE leaves only this lambda, so the checks after the rounds still run.
    auto round = [&](uint32_t first, uint32_t count) {
        for (uint32_t i = first; i < first + count; ++i) {
            for (int side = 0; side < 2; ++side) {
                ASSERT_TRUE(
                    channels[size_t(side)]->sendDataPacket(1, i, payload, sizeof payload, true));
                // True at i = 31, 63 and so on. Both rounds start and end on a multiple of 32, so
                // the last batch is flushed and received before a round returns.
                if (i % kBatch == kBatch - 1) {
                    transport(side).flush();
                    receive(1 - side);
                }
            }
        }
    };
    round(0, kWarmUp);
    // Read after the warm-up, so that what is allocated on first use does not count.
    const long before = allocations.load();
    round(kWarmUp, kCounted);
    EXPECT_EQ(allocations.load() - before, 0);
    // All 5056 datagrams must arrive each way, or a zero count could merely mean that they were
    // dropped.
    EXPECT_EQ(tunnels[1]->delivered, kWarmUp + kCounted);
    EXPECT_EQ(tunnels[0]->delivered, kWarmUp + kCounted);
}

// Six of the 18 combinations: each path and each hash mode runs once under both transport modes.
INSTANTIATE_TEST_SUITE_P(Transports, UdpNoAllocation,
                         testing::Values(Case{0, 2, Path::Offload}, Case{0, 5, Path::Single},
                                         Case{0, 0, Path::Batch}, Case{2, 2, Path::Offload},
                                         Case{2, 0, Path::Single}, Case{2, 5, Path::Batch}),
                         [](const testing::TestParamInfo<Case>& info) {
                             return transport_case_name(info.param.transportMode,
                                                        info.param.hashMode) +
                                    "_" + path_name(info.param.path);
                         });

}  // namespace
