// Grouped acknowledgement entries come from the bonding server: any body, read entry by entry
// as the tunnel does, must stay inside its bytes and leave the send window consistent (every
// packet of the window counted once in flight, the acknowledged head inside the window).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "base/log.h"
#include "channel/bondingchannel.h"
#include "eventloop/epollthread.h"
#include "tunnel/bondingtunnel.h"

namespace {

// Fills a channel's send window with packets, feeds it the input as acknowledgement entries and
// checks the window after each one. The tunnel and transport are stubs, so nothing leaves the
// process. Both are kept across inputs with the channel, which is why each run first resets the
// channel and its counters.
constexpr int kPacketsInFlight = 300;
constexpr uint64_t kSweepDelayUs = 2000000;

class QuietTunnel : public BondingTunnel {
  public:
    using BondingTunnel::BondingTunnel;
    void onFlowAcknowledged(uint16_t, uint32_t) override {}
    bool resendFragment(uint16_t, uint32_t, BondingChannel*) override { return true; }
};

class NullTransport : public AbstractChannelDataTransport {
  public:
    using AbstractChannelDataTransport::AbstractChannelDataTransport;
    void connect(const std::string&, ChannelHost&) override {}
    bool sendRaw(const uint8_t*, size_t) override { return true; }
    bool sendDataPacket(uint16_t, uint16_t, uint32_t, const uint8_t*, size_t) override {
        return true;
    }
    void close() override {}
    void flush() override {}
    int onDataReceived(uint8_t*, size_t) override { return 1; }
    void setSocketBuffers(int, int) override {}
};

// Distances from the tail are taken modulo 65536, so they hold across the wrap: tail 65500 and
// counter 264 give a length of 300. A head behind the tail wraps to a large value and fails the
// same comparison.
void check_window(const BondingChannel& channel) {
    const auto length = uint16_t(uint16_t(channel.sendCounter) - channel.windowTail);
    const auto head = uint16_t(channel.ackedHead - channel.windowTail);
    if (head > length || channel.stats()->inTransit != length)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = (logging::set_stderr_verbosity(logging::kError - 1), true);
    static EPollThread loop{"main", 5, false};
    static QuietTunnel tunnel{&loop};
    static const auto channel = [] {
        auto made = std::make_unique<BondingChannel>(&tunnel, 0);
        // The transport is built on the channel it belongs to, so the channel has to exist first.
        made->dataTransport = std::make_unique<NullTransport>(*made);
        return made;
    }();
    (void)quiet;
    channel->resetState();
    channel->state = kChannelConnected;
    channel->stats()->idleLatency = 1000;
    // Start somewhere near the wrap so ranges can cross it.
    channel->sendCounter = channel->windowTail = channel->ackedHead = 65500;
    for (int i = 0; i < kPacketsInFlight; ++i) {
        channel->sendDataPacket(1, uint32_t(i), nullptr, 0, true);
        // Spaces the packets 10 microseconds apart, so their send times differ.
        tunnel.now += 10;
    }
    const auto available = int32_t(size);
    for (int32_t offset = 0; offset < available;) {
        // The parity of the offset picks the last argument, so both of its values can occur within
        // one input.
        const int32_t used =
            channel->readGroupAckEntry(data + offset, available - offset, offset % 2 == 0);
        // Without this stop, an entry that consumes nothing would be read again forever.
        if (used <= 0)
            break;
        offset += used;
        channel->sweepSendWindow();
        check_window(*channel);
    }
    channel->sweepSendWindow();
    // Moves the clock on two seconds without waiting, so the next sweep sees old packets.
    tunnel.now += kSweepDelayUs;
    channel->sweepSendWindow();
    check_window(*channel);
    // The window must stay consistent when a sweep finds the channel disconnected, too.
    channel->state = kChannelDisconnected;
    channel->sweepSendWindow();
    check_window(*channel);
    return 0;
}
