// Proxy packets come from the server: any flags, tags and data, for sessions that exist, are
// winding down or never were, must leave the client flow's session table, its free indexes and
// the local sockets consistent, and give every buffer back to the cache at the end.
// Input: packets of a tag byte (0-3: one of four local sessions, others as they are), a flags
// byte, a data length byte and that many bytes (cut short at the end of the input); a flags
// byte of 0xff instead runs the flow's periodic work once.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "base/log.h"
#include "eventloop/epollthread.h"
#include "tunnel/bondingproxyclientflow.h"
#include "tunnel/bondingtunnel.h"

namespace {

constexpr uint32_t kCacheBuffers = 2048;
constexpr uint32_t kQueueLength = 256;
constexpr int kLocalSessions = 4;
constexpr size_t kPacketHeadBytes = 3;
constexpr uint8_t kRunPeriodicWork = 0xff;

class ClientFlowTunnel : public BondingTunnel {
  public:
    ClientFlowTunnel(EPollThread* thread, PacketCache* cache) : BondingTunnel(thread, cache) {
        maxFlowQueueLength = kQueueLength;
        proxyFlowCount = 1;
        resetSession();
    }
    std::unique_ptr<BondingProxyClientFlow> createProxyClientFlow(uint16_t index,
                                                                  BondingQoSGroup& group,
                                                                  uint32_t queueLength) override {
        return std::make_unique<BondingProxyClientFlow>(index, group, *this, *packetCache(),
                                                        queueLength);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = (logging::set_stderr_verbosity(logging::kError - 1), true);
    (void)quiet;
    static EPollThread loop("fuzz", 1, false);
    PacketCache cache;
    if (!cache.resize(kCacheBuffers))
        std::abort();
    std::vector<int> apps;
    {
        ClientFlowTunnel tunnel(&loop, &cache);
        BondingProxyClientFlow& flow = *tunnel.proxyClientFlows().at(0);
        sockaddr_in destination{};
        for (int i = 0; i < kLocalSessions; ++i) {
            int pair[2];
            if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) != 0)
                std::abort();
            apps.push_back(pair[0]);
            send(pair[0], "local", 5, MSG_NOSIGNAL);
            if (!flow.openLocalSession(&loop, pair[1], destination))
                std::abort();
        }
        size_t at = 0;
        while (size - at >= kPacketHeadBytes) {
            const uint8_t tagByte = data[at];
            const uint8_t flags = data[at + 1];
            const size_t length = std::min<size_t>(data[at + 2], size - at - kPacketHeadBytes);
            at += kPacketHeadBytes;
            if (flags == kRunPeriodicWork) {
                flow.sendSessionData(tunnel.now += 1000000);
                continue;
            }
            const uint16_t tag =
                tagByte < kLocalSessions ? uint16_t(kMaxProxySessions - 1 - tagByte) : tagByte;
            std::vector<uint8_t> packet{0, flags};
            packet.insert(packet.end(), data + at, data + at + length);
            at += length;
            flow.onPacket(packet.data(), packet.size(), tag);
            int held = 0;
            for (uint16_t i = 0; i < kMaxProxySessions; ++i)
                held += flow.sessionAt(i) != nullptr;
            if (held + flow.freeIndexes() != kMaxProxySessions)
                std::abort();
        }
    }
    for (int fd : apps)
        ::close(fd);
    if (cache.inUse() != 0)
        std::abort();
    return 0;
}
