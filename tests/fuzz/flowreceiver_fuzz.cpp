// Fragments of a flow come from the peer: any numbers, lengths and bytes, in any order, must
// leave the receiver inside its buffers, deliver only records of 1 to 1518 bytes, nothing after a
// stream error, and keep exactly the backlog's buffers out of the packet cache.
// Input: fragments of one number byte, a 16-bit little-endian length and that many bytes (cut
// short at the end of the input).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/log.h"
#include "tunnel/bondingtunnel.h"
#include "tunnel/flowgroup.h"
#include "tunnel/packetflow.h"

namespace {

constexpr uint32_t kCacheBuffers = 64;
constexpr uint32_t kQueueLength = 48;
constexpr uint32_t kLookahead = 16384;
constexpr uint16_t kLargestRecord = 1518;
constexpr size_t kFragmentHeadBytes = 3;

class CountingTunnel : public BondingTunnel {
  public:
    CountingTunnel() : BondingTunnel(nullptr) {}
    void addError(int, const std::string&, bool restart) override {
        if (!restart)
            std::abort();
        ++errors;
    }
    int errors = 0;
};

class CheckingFlow : public PacketFlow {
  public:
    CheckingFlow(FlowGroup& group, CountingTunnel& tunnel, PacketCache& cache)
        : PacketFlow(0, group, tunnel, cache, kMaxFragmentPayloadBytes, kQueueLength, kLookahead,
                     kLargestRecord),
          tunnel_(tunnel) {}
    int kind() const override { return kIpFlow; }
    bool onPacket(const uint8_t* payload, size_t length, uint16_t) override {
        if (length == 0 || length > kLargestRecord || tunnel_.errors != 0)
            std::abort();
        // Touch every byte, so that a record read past its buffer shows.
        volatile uint8_t sum = 0;
        for (size_t i = 0; i < length; ++i)
            sum = static_cast<uint8_t>(sum + payload[i]);
        return true;
    }

  private:
    CountingTunnel& tunnel_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = (logging::set_stderr_verbosity(logging::kError - 1), true);
    (void)quiet;
    PacketCache cache;
    if (!cache.resize(kCacheBuffers))
        std::abort();
    {
        FlowGroup group;
        CountingTunnel tunnel;
        CheckingFlow flow(group, tunnel, cache);
        size_t at = 0;
        while (size - at >= kFragmentHeadBytes) {
            const uint32_t number = data[at];
            size_t length = static_cast<size_t>(data[at + 1] | data[at + 2] << 8);
            at += kFragmentHeadBytes;
            length = std::min(length, size - at);
            flow.receiver().receive(number, data + at, length);
            at += length;
            if (cache.inUse() != flow.receiver().backlog().size())
                std::abort();
        }
    }
    if (cache.inUse() != 0)
        std::abort();
    return 0;
}
