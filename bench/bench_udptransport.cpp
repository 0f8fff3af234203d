// One channel's data path sending as fast as it may over a veth pair to the test server's UDP
// peer, per packet hash, transport and socket path (segmentation offload, sendmmsg, one datagram
// per call), with the system calls each sent packet took, beside a bare sendmmsg loop
// over the same pair in the same run (the ceiling). Runs as root in a network namespace of its
// own: packets per second sent and arrived, Mbit/s arrived, client CPU per packet, and each
// row's sent rate as a ratio of the ceiling's, measured just before it so that load on the
// machine hits both alike. One more row sends over the channel's TCP data transport to the
// plain-TCP data peer over the same pair, beside the same UDP ceiling.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/udp.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "channel/abstractchanneldatatransport.h"
#include "channel/bondingchannel.h"
#include "channel/bondingchanneldataclientudptransport.h"
#include "channel/bondingchanneldataudpclientsocket.h"
#include "eventloop/epollthread.h"
#include "tunnel/bondingtunnel.h"
#include "udp_test_network.h"
#include "udppeer.h"

namespace {

constexpr auto kDefaultRowTime = std::chrono::milliseconds(1000);
auto rowTime = kDefaultRowTime;  // ROW_MS sets it
constexpr size_t kPayloadBytes = 1400;
constexpr size_t kBatch = 32;
constexpr uint16_t kFlow = 1;
constexpr auto kCatchUp = std::chrono::milliseconds(100);
constexpr int kFloorRow = -1;  // the row's transport mode for the bare segmented floor
constexpr auto kPeerPoll = std::chrono::milliseconds(5);
constexpr int kPeerPolls = 1000;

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
    double userSeconds = 0;     // of cpuSeconds, outside the kernel
    double callsPerPacket = 0;  // the socket's send calls per datagram sent
};

double thread_user_seconds() {
    rusage usage;
    getrusage(RUSAGE_THREAD, &usage);
    return double(usage.ru_utime.tv_sec) + double(usage.ru_utime.tv_usec) * 1e-6;
}

double thread_cpu_seconds() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// Runs `step` (which returns the packets it got out) until the row's time is up.
template <typename Step>
Figures measure(Step step) {
    Figures f;
    const double cpu0 = thread_cpu_seconds(), user0 = thread_user_seconds();
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + rowTime;
    while (std::chrono::steady_clock::now() < end)
        for (int i = 0; i < 64; ++i)
            f.sent += step();
    f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    f.cpuSeconds = thread_cpu_seconds() - cpu0;
    f.userSeconds = thread_user_seconds() - user0;
    return f;
}

// What reached the UDP peer's sink from `start` until `finish`, after the sink caught up.
class UdpArrivals {
  public:
    explicit UdpArrivals(udppeer::UdpTestPeer& peer) : peer_(peer) {}
    void start() {
        peer_.sinkOnly(true);
        packets0_ = peer_.sinkPackets();
        bytes0_ = peer_.sinkBytes();
    }
    void finish(Figures& f) {
        std::this_thread::sleep_for(kCatchUp);
        f.arrived = peer_.sinkPackets() - packets0_;
        f.arrivedBytes = peer_.sinkBytes() - bytes0_;
        peer_.sinkOnly(false);
    }

  private:
    udppeer::UdpTestPeer& peer_;
    uint64_t packets0_ = 0, bytes0_ = 0;
};

// A UDP socket on the first link, connected to the peer.
int bare_socket() {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const std::string device = udp_test::client_interface(0);
    setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, device.c_str(), socklen_t(device.size()));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(udp_test::kServerPort);
    inet_pton(AF_INET, udp_test::kServiceAddress, &to.sin_addr);
    connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    return fd;
}

// The floor of the offload rows: the encrypted rows' datagrams (tag, head, payload), 32 at a
// time as one segmented buffer, with no tunnel logic.
Figures bare_segmented(udppeer::UdpTestPeer& peer) {
    constexpr size_t kDatagram = 24 + kPayloadBytes;
    const int fd = bare_socket();
    const int segment = int(kDatagram);
    setsockopt(fd, SOL_UDP, UDP_SEGMENT, &segment, sizeof segment);
    static uint8_t buffer[kBatch * kDatagram];
    UdpArrivals arrivals(peer);
    arrivals.start();
    Figures f = measure([&]() -> uint64_t {
        return ::send(fd, buffer, sizeof buffer, MSG_DONTWAIT) == ssize_t(sizeof buffer) ? kBatch
                                                                                         : 0;
    });
    f.callsPerPacket = 1.0 / double(kBatch);
    arrivals.finish(f);
    close(fd);
    return f;
}

Figures bare_sendmmsg(udppeer::UdpTestPeer& peer) {
    const int fd = bare_socket();
    static uint8_t datagrams[kBatch][16 + kPayloadBytes];
    iovec vectors[kBatch];
    mmsghdr headers[kBatch] = {};
    for (size_t i = 0; i < kBatch; ++i) {
        vectors[i] = {datagrams[i], sizeof datagrams[i]};
        headers[i].msg_hdr.msg_iov = &vectors[i];
        headers[i].msg_hdr.msg_iovlen = 1;
    }
    UdpArrivals arrivals(peer);
    arrivals.start();
    Figures f = measure([&]() -> uint64_t {
        const int n = sendmmsg(fd, headers, kBatch, MSG_DONTWAIT);
        return n > 0 ? uint64_t(n) : 0;
    });
    arrivals.finish(f);
    close(fd);
    return f;
}

// The plain-TCP data peer in the server's namespace, listening on the service address in its
// "sink" mode; it takes one connection and, once the client closes, writes what arrived.
class TcpSinkPeer {
  public:
    TcpSinkPeer(const std::string& serverNamespace, int row)
        : directory_(
              std::filesystem::temp_directory_path() /
              ("bench_tcpdatapeer." + std::to_string(getpid()) + "." + std::to_string(row))) {
        std::filesystem::create_directories(directory_);
        std::string words[] = {TCPDATAPEER_PATH, (directory_ / "port").string(),
                               (directory_ / "record").string(), "sink", udp_test::kServiceAddress};
        char* argv[] = {words[0].data(), words[1].data(), words[2].data(),
                        words[3].data(), words[4].data(), nullptr};
        // Opened before the fork: the child only makes calls that are safe after it.
        const int ns = open(serverNamespace.c_str(), O_RDONLY | O_CLOEXEC);
        pid_ = fork();
        if (pid_ == 0) {
            if (ns >= 0 && setns(ns, CLONE_NEWNET) == 0)
                execv(argv[0], argv);
            _exit(127);
        }
        if (ns >= 0)
            close(ns);
        for (int i = 0; i < kPeerPolls && port_.empty() && running(); ++i) {
            std::this_thread::sleep_for(kPeerPoll);
            std::ifstream(directory_ / "port") >> port_;
        }
    }
    ~TcpSinkPeer() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        std::error_code ignored;
        std::filesystem::remove_all(directory_, ignored);
    }
    TcpSinkPeer(const TcpSinkPeer&) = delete;
    TcpSinkPeer& operator=(const TcpSinkPeer&) = delete;

    const std::string& port() const { return port_; }
    void start() {}
    // Called once the channel, and with it the connection, is gone.
    void finish(Figures& f) {
        for (int i = 0; i < kPeerPolls && running(); ++i)
            std::this_thread::sleep_for(kPeerPoll);
        // The totals follow the recorded request head.
        std::ifstream record(directory_ / "record");
        for (std::string word; record >> word;)
            if (word == "sink" && record >> f.arrived >> f.arrivedBytes)
                return;
        std::fprintf(stderr, "the TCP data peer wrote no totals\n");
    }

  private:
    bool running() {
        if (pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == pid_)
            pid_ = -1;
        return pid_ > 0;
    }

    std::filesystem::path directory_;
    pid_t pid_ = -1;
    std::string port_;
};

// Each row's own 32-byte tokens.
std::string handshake_token(int row) {
    std::string token = "handshake-token-" + std::to_string(row);
    token.resize(32, 'x');
    return token;
}
std::string reply_token(int row) {
    std::string token = "reply-token-" + std::to_string(row);
    token.resize(32, 'y');
    return token;
}

// The channel on the loop's thread: connected through the token exchange (UDP) or the upgrade
// (TCP, to `tcpPort`), then the send loop with each packet acknowledged at once and the window
// swept, as the tunnel's tick would; `arrivals` counts what reached the peer.
using Path = BondingChannelUDPSocket::Path;

BondingChannelUDPSocket* udp_socket(BondingChannel& c) {
    auto* udp = dynamic_cast<BondingChannelDataClientUDPTransport*>(c.dataTransport.get());
    return udp ? &udp->socket() : nullptr;
}

template <typename Arrivals>
Figures channel_path(EPollThread& loop, Arrivals& arrivals, int transportMode, int hashMode,
                     Path path, int row, const std::string& tcpPort) {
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
    const std::string token = handshake_token(row), reply = reply_token(row);
    onLoop([&] {
        tunnel.localSession = std::string(32, 'L');
        tunnel.remoteSession = std::string(32, 'R');
        tunnel.udpHost = udp_test::kServiceAddress;
        tunnel.udpPort = std::to_string(udp_test::kServerPort);
        tunnel.serverHost = udp_test::kServiceAddress;
        tunnel.serverPort = tcpPort;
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
        if (BondingChannelUDPSocket* socket = udp_socket(c))
            socket->limitPath(path);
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
    arrivals.start();
    onLoop([&] {
        static const uint8_t payload[kPayloadBytes] = {};
        BondingChannel& c = *channel;
        uint32_t fragment = 0;
        f = measure([&]() -> uint64_t {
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
        c.dataTransport->flush();
        if (BondingChannelUDPSocket* socket = udp_socket(c)) {
            const BondingChannelUDPSocket::Counters& n = socket->counters();
            f.callsPerPacket =
                n.sentDatagrams ? double(n.sendCalls) / double(n.sentDatagrams) : 0.0;
        }
        channel.reset();
    });
    arrivals.finish(f);
    return f;
}

Figures udp_path(EPollThread& loop, udppeer::UdpTestPeer& peer, int transportMode, int hashMode,
                 Path path, int row) {
    const std::string token = handshake_token(row), reply = reply_token(row);
    // Known to the peer before its token can arrive.
    peer.addChannel({token, reply, 0, hashMode, transportMode == 2, std::string(32, 'L'),
                     std::string(32, 'l'), std::string(32, 'R'), std::string(32, 'r')});
    UdpArrivals arrivals(peer);
    return channel_path(loop, arrivals, transportMode, hashMode, path, row, "");
}

Figures tcp_path(EPollThread& loop, const std::string& serverNamespace, int row) {
    TcpSinkPeer peer(serverNamespace, row);
    if (peer.port().empty()) {
        std::fprintf(stderr, "row %d: the TCP data peer did not start\n", row);
        return {};
    }
    return channel_path(loop, peer, int(TransportMode::Tcp), 0, Path::Single, row, peer.port());
}

double cpu_ns_per_packet(const Figures& f) {
    return f.sent ? f.cpuSeconds / double(f.sent) * 1e9 : 0.0;
}

void print_row(const char* name, const Figures& f, const Figures& ceiling) {
    const double sentRate = f.seconds > 0 ? double(f.sent) / f.seconds : 0;
    const double ceilingRate = double(ceiling.sent) / ceiling.seconds;
    const double cpu = cpu_ns_per_packet(f), ceilingCpu = cpu_ns_per_packet(ceiling);
    const double user = f.sent ? f.userSeconds / double(f.sent) * 1e9 : 0.0;
    std::printf("%-26s %9.0f %9.0f %8.1f %7.0f %6.3f %9.0f %6.2f %7.0f %6.2f %7.0f\n", name,
                sentRate, f.seconds > 0 ? double(f.arrived) / f.seconds : 0,
                f.seconds > 0 ? double(f.arrivedBytes) * 8 / f.seconds / 1e6 : 0, cpu,
                f.callsPerPacket, ceilingRate, ceilingRate > 0 ? sentRate / ceilingRate : 0.0,
                ceilingCpu, cpu > 0 ? ceilingCpu / cpu : 0.0, user);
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
        Path path;
    };
    const Row rows[] = {
        {"udp mode 0 single", 0, 0, Path::Single},
        {"udp mode 0 offload", 0, 0, Path::Offload},
        {"udp mode 2 single", 0, 2, Path::Single},
        {"udp mode 2 mmsg", 0, 2, Path::Batch},
        {"udp mode 2 offload", 0, 2, Path::Offload},
        {"encrypted mode 2 single", 2, 2, Path::Single},
        {"encrypted mode 2 mmsg", 2, 2, Path::Batch},
        {"encrypted mode 2 offload", 2, 2, Path::Offload},
        {"bare offload (floor)", kFloorRow, 0, Path::Offload},
        {"tcp (ceiling: udp)", int(TransportMode::Tcp), 0, Path::Single},
    };
    if (const char* ms = std::getenv("ROW_MS"); ms != nullptr && std::atoi(ms) > 0)
        rowTime = std::chrono::milliseconds(std::atoi(ms));
    std::printf("%zu-byte payloads, %lld ms per row\n", kPayloadBytes,
                static_cast<long long>(rowTime.count()));
    std::printf(
        "ceiling: a bare UDP sendmmsg loop over the same veth pair, measured just before each row "
        "(the tcp row's too); ratio: sent/s over the ceiling's; cpu r.: the ceiling's client CPU "
        "per packet over the row's; calls: the socket's send calls per datagram; usr ns: the "
        "client CPU per packet outside the kernel\n");
    std::printf("%-26s %9s %9s %8s %7s %6s %9s %6s %7s %6s %7s\n", "row", "sent/s", "arrived/s",
                "Mbit/s", "cpu ns", "calls", "ceiling/s", "ratio", "ceil ns", "cpu r.", "usr ns");
    // ROWS=text runs only the rows whose names hold it (for profiles of one path); REPEATS=n
    // runs the rows n times over.
    const char* only = std::getenv("ROWS");
    const char* repeatText = std::getenv("REPEATS");
    const int repeats = repeatText != nullptr ? std::max(1, std::atoi(repeatText)) : 1;
    int index = 0;
    constexpr size_t kRows = sizeof rows / sizeof rows[0];
    for (int repeat = 0; repeat < repeats; ++repeat)
        for (size_t i = 0; i < kRows; ++i) {
            // Every other round runs backwards: neighbouring rows take turns at going first.
            const Row& r = rows[repeat % 2 == 0 ? i : kRows - 1 - i];
            if (only != nullptr && std::strstr(r.name, only) == nullptr)
                continue;
            const Figures ceiling = bare_sendmmsg(peer);
            Figures f;
            if (r.transportMode == kFloorRow)
                f = bare_segmented(peer);
            else if (r.transportMode == int(TransportMode::Tcp))
                f = tcp_path(loop, network.serverNamespace(), index++);
            else
                f = udp_path(loop, peer, r.transportMode, r.hashMode, r.path, index++);
            print_row(r.name, f, ceiling);
        }
    loop.stop();
    return 0;
}
