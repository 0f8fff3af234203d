// One channel's data path sending as fast as it may over a veth pair to the test server's UDP
// peer, per packet hash and transport, with and without useMMSG, beside a bare sendmmsg loop
// over the same pair in the same run (the ceiling). Runs as root in a network namespace of its
// own: packets per second sent and arrived, Mbit/s arrived, client CPU per packet, and each
// row's sent rate as a ratio of the ceiling's, measured just before it so that load on the
// machine hits both alike.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "channel/bondingchannel.h"
#include "eventloop/epollthread.h"
#include "settings/globalflagregistry.h"
#include "tunnel/bondingtunnel.h"
#include "udp_test_network.h"
#include "udppeer.h"

namespace {

constexpr auto kRowTime = std::chrono::milliseconds(1000);
constexpr size_t kPayloadBytes = 1400;
constexpr size_t kBatch = 32;
constexpr uint16_t kFlow = 1;

class QuietTunnel : public BondingTunnel {
  public:
    using BondingTunnel::BondingTunnel;
    void onFlowAcknowledged(uint16_t, uint32_t) override {}
    bool resendFragment(uint16_t, uint32_t, BondingChannel*) override { return true; }
};

struct Figures {
    uint64_t sent = 0;
    uint64_t arrived = 0;
    uint64_t arrivedBytes = 0;
    double seconds = 0;
    double cpuSeconds = 0;
};

double thread_cpu_seconds() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// Runs `step` (which returns the packets it got out) until the row's time is up.
template <typename Step>
Figures measure(udppeer::UdpTestPeer& peer, Step step) {
    const uint64_t packets0 = peer.sinkPackets(), bytes0 = peer.sinkBytes();
    Figures f;
    const double cpu0 = thread_cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + kRowTime;
    while (std::chrono::steady_clock::now() < end)
        for (int i = 0; i < 64; ++i)
            f.sent += step();
    f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    f.cpuSeconds = thread_cpu_seconds() - cpu0;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the sink catches up
    f.arrived = peer.sinkPackets() - packets0;
    f.arrivedBytes = peer.sinkBytes() - bytes0;
    return f;
}

Figures bare_sendmmsg(udppeer::UdpTestPeer& peer) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const std::string device = udp_test::client_interface(0);
    setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, device.c_str(), socklen_t(device.size()));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(udp_test::kServerPort);
    inet_pton(AF_INET, udp_test::kServiceAddress, &to.sin_addr);
    connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    static uint8_t datagrams[kBatch][16 + kPayloadBytes];
    iovec vectors[kBatch];
    mmsghdr headers[kBatch] = {};
    for (size_t i = 0; i < kBatch; ++i) {
        vectors[i] = {datagrams[i], sizeof datagrams[i]};
        headers[i].msg_hdr.msg_iov = &vectors[i];
        headers[i].msg_hdr.msg_iovlen = 1;
    }
    peer.sinkOnly(true);
    const Figures f = measure(peer, [&]() -> uint64_t {
        const int n = sendmmsg(fd, headers, kBatch, MSG_DONTWAIT);
        return n > 0 ? uint64_t(n) : 0;
    });
    peer.sinkOnly(false);
    close(fd);
    return f;
}

// The channel on the loop's thread: connected through the token exchange, then the send loop
// with each packet acknowledged at once and the window swept, as the tunnel's tick would.
Figures channel_path(EPollThread& loop, udppeer::UdpTestPeer& peer, int transportMode, int hashMode,
                     bool batching, int row) {
    global_flags::useMMSG = batching;
    QuietTunnel tunnel(&loop);
    std::unique_ptr<BondingChannel> channel;
    Figures f;
    auto onLoop = [&](auto work) {
        std::promise<void> done;
        struct Call {
            decltype(work)* w;
            std::promise<void>* p;
        } call{&work, &done};
        loop.post(
            [](void* a) {
                auto* c = static_cast<Call*>(a);
                (*c->w)();
                c->p->set_value();
            },
            &call);
        done.get_future().wait();
    };
    const std::string token = "handshake-token-" + std::to_string(row) + std::string(14, 'x');
    const std::string reply = "reply-token-" + std::to_string(row) + std::string(19, 'y');
    // Known to the peer before its token can arrive.
    peer.addChannel({token, reply, 0, hashMode, transportMode == 2, std::string(32, 'L'),
                     std::string(32, 'l'), std::string(32, 'R'), std::string(32, 'r')});
    onLoop([&] {
        tunnel.localSession = std::string(32, 'L');
        tunnel.remoteSession = std::string(32, 'R');
        tunnel.udpHost = udp_test::kServiceAddress;
        tunnel.udpPort = std::to_string(udp_test::kServerPort);
        channel = std::make_unique<BondingChannel>(&tunnel, 0);
        BondingChannel& c = *channel;
        c.interface = udp_test::client_interface(0);
        c.localChannelSession = std::string(32, 'l');
        c.remoteChannelSession = std::string(32, 'r');
        c.hashFunction = select_packet_hash(hashMode);
        c.sendKeyBlock.derive(c.hashFunction, 0, tunnel.localSession, c.localChannelSession);
        c.receiveKeyBlock.derive(c.hashFunction, 0, tunnel.remoteSession, c.remoteChannelSession);
        c.state = kChannelHandshake;
        c.congestionControl = false;
        c.packetLimit = 1 << 30;
        c.createDataTransport(transportMode);
        c.dataTransport->handshakeToken = token;
        c.dataTransport->replyToken = reply;
        c.dataTransport->connect(c.interface, tunnel);
    });
    bool connected = false;
    for (int i = 0; i < 500 && !connected; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        onLoop([&] { connected = channel->state == kChannelConnected; });
    }
    if (!connected) {
        std::fprintf(stderr, "row %d: the channel did not connect\n", row);
        return f;
    }
    peer.sinkOnly(true);
    onLoop([&] {
        static const uint8_t payload[kPayloadBytes] = {};
        BondingChannel& c = *channel;
        uint32_t fragment = 0;
        f = measure(peer, [&]() -> uint64_t {
            const auto sequence = uint16_t(c.sendCounter);
            if (!c.sendDataPacket(kFlow, fragment, payload, int32_t(kPayloadBytes), true))
                return 0;
            c.onPacketAcknowledged(sequence, true);
            if (++fragment % kBatch == 0) {
                c.dataTransport->flush();
                c.sweepSendWindow();
            }
            return 1;
        });
        channel.reset();
    });
    peer.sinkOnly(false);
    global_flags::useMMSG = false;
    return f;
}

double cpu_ns_per_packet(const Figures& f) {
    return f.sent ? f.cpuSeconds / double(f.sent) * 1e9 : 0.0;
}

void print_row(const char* name, const Figures& f, const Figures& ceiling) {
    const double sentRate = f.seconds > 0 ? double(f.sent) / f.seconds : 0;
    const double ceilingRate = double(ceiling.sent) / ceiling.seconds;
    const double cpu = cpu_ns_per_packet(f), ceilingCpu = cpu_ns_per_packet(ceiling);
    std::printf("%-26s %9.0f %9.0f %8.1f %7.0f %9.0f %6.2f %7.0f %6.2f\n", name, sentRate,
                f.seconds > 0 ? double(f.arrived) / f.seconds : 0,
                f.seconds > 0 ? double(f.arrivedBytes) * 8 / f.seconds / 1e6 : 0, cpu, ceilingRate,
                ceilingRate > 0 ? sentRate / ceilingRate : 0.0, ceilingCpu,
                cpu > 0 ? ceilingCpu / cpu : 0.0);
}

}  // namespace

int main() {
    if (geteuid() != 0) {
        std::printf("bench_udptransport needs root (network namespaces); skipped\n");
        return 0;
    }
    udp_test::TwoLinkNetwork network;
    if (!network.ready()) {
        std::fprintf(stderr, "could not build the veth links\n");
        return 1;
    }
    EPollThread loop{"main", 5, true};
    loop.start();
    udppeer::UdpTestPeer peer(network.serverNamespace(), {udp_test::kServiceAddress},
                              udp_test::kServerPort);
    if (!peer.ready()) {
        std::fprintf(stderr, "the UDP peer did not start\n");
        return 1;
    }
    struct Row {
        const char* name;
        int transportMode;
        int hashMode;
        bool batching;
    };
    const Row rows[] = {
        {"udp mode 0", 0, 0, false},       {"udp mode 0 useMMSG", 0, 0, true},
        {"udp mode 2", 0, 2, false},       {"udp mode 2 useMMSG", 0, 2, true},
        {"encrypted mode 2", 2, 2, false}, {"encrypted mode 2 useMMSG", 2, 2, true},
    };
    std::printf("%zu-byte payloads, %lld ms per row\n", kPayloadBytes,
                static_cast<long long>(kRowTime.count()));
    std::printf(
        "ceiling: a bare sendmmsg loop over the same veth pair, measured just before each row; "
        "ratio: sent/s over the ceiling's; cpu r.: the ceiling's client CPU per packet over the "
        "row's\n");
    std::printf("%-26s %9s %9s %8s %7s %9s %6s %7s %6s\n", "row", "sent/s", "arrived/s", "Mbit/s",
                "cpu ns", "ceiling/s", "ratio", "ceil ns", "cpu r.");
    int index = 0;
    for (const Row& r : rows) {
        const Figures ceiling = bare_sendmmsg(peer);
        const Figures f =
            channel_path(loop, peer, r.transportMode, r.hashMode, r.batching, index++);
        print_row(r.name, f, ceiling);
    }
    loop.stop();
    return 0;
}
