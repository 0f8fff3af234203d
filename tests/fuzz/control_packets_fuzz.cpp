// Control packets come from the bonding server: any byte stream, cut into reads anywhere, must
// leave the channel's packet buffer within its bounds and never crash the reader, its handlers
// or the replies they write. Input: two bytes that choose the cuts, then the stream.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "base/log.h"
#include "channel/bondingchannel.h"
#include "channel/bondingchannelcontrolconnection.h"
#include "eventloop/epollthread.h"
#include "tunnel/bondingtunnel.h"

namespace {

constexpr int kChannels = 2;
constexpr int kLoopWaitMs = 5;
constexpr uint64_t kFarFuture = uint64_t(1) << 62;

// Two connected channels on one tunnel, kept across inputs: building channels is costly.
struct Rig {
    Rig() {
        tunnel.settings.addUint32(&count, "count", "", kMaskAll);
        tunnel.settings.addBool(&flag, "flag", "", kMaskAll);
        tunnel.settings.addString(&text, "text", "", kMaskAll);
        tunnel.settings.addEntry({&tunnel.remoteSettings, ConfigurationValue::kRemoteSection,
                                  "remoteSettings", "", kMaskAll, &tunnel.remoteSettingsValues});
        for (int i = 0; i < kChannels; ++i) {
            tunnel.channels.push_back(std::make_unique<BondingChannel>(&tunnel, i));
            peers[i] = -1;
        }
    }

    // A fresh connection per input: closing the old one clears what it buffered.
    void reset() {
        for (int i = 0; i < kChannels; ++i) {
            BondingChannel& channel = *tunnel.channels[size_t(i)];
            channel.controlConnection->closeIfOpen();
            if (peers[i] != -1)
                close(peers[i]);
            int pair[2];
            if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0 ||
                !channel.controlConnection->assignSocket(pair[0]))
                std::abort();
            peers[i] = pair[1];
            channel.state = kChannelConnected;
        }
        tunnel.receiveSequence = 0xffff;
        tunnel.errors.takeReport(kFarFuture);
        tunnel.errors.takeRestart();
    }

    void drain() {
        char sink[65536];
        for (int peer : peers)
            while (recv(peer, sink, sizeof sink, 0) > 0) {
            }
    }

    EPollThread loop{"main", kLoopWaitMs, false};
    BondingTunnel tunnel{&loop};
    uint32_t count = 0;
    bool flag = false;
    std::string text;
    int peers[kChannels];
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = (logging::set_stderr_verbosity(logging::kError - 1), true);
    (void)quiet;
    static Rig rig;
    if (size < 2)
        return 0;
    rig.reset();
    BondingChannel& channel = *rig.tunnel.channels[0];
    uint32_t state = uint32_t(data[0] << 8 | data[1]) | 1;
    for (size_t at = 2; at < size && channel.controlConnection->descriptor() != -1;) {
        // Mostly short reads, now and then a long one.
        state ^= state << 13, state ^= state >> 17, state ^= state << 5;
        const size_t piece = 1 + (state % 8 == 0 ? state % 65536 : state % 32);
        const size_t length = std::min(piece, size - at);
        channel.controlConnection->onData(reinterpret_cast<const char*>(data + at), int(length));
        rig.tunnel.afterControlRead();
        at += length;
        if (channel.controlBufferFill < 0 ||
            size_t(channel.controlBufferFill) > BondingChannel::kControlBufferBytes)
            std::abort();
        rig.drain();
    }
    return 0;
}
