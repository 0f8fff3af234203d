// The send queue against a receiver that takes only part of a batch (a local datagram socket
// pair with the smallest send buffer, which holds a few datagrams, stands in for a full path),
// and every send and receive path against a plain UDP socket on loopback: what the peer reads
// must not depend on the path.
#include "channel/bondingchanneludpsocket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "eventloop/epollthread.h"
#include "log_capture.h"

namespace {

using Path = BondingChannelUDPSocket::Path;
using Bytes = std::vector<uint8_t>;

class CountingSocket : public BondingChannelUDPSocket {
  public:
    using BondingChannelUDPSocket::BondingChannelUDPSocket;
    int onPacket(const sockaddr*, socklen_t, uint8_t*, size_t) override { return 1; }
};

struct SendQueue : ::testing::Test {
    SendQueue() {
        socket = std::make_unique<CountingSocket>(&loop);
        int ends[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends), 0);
        // Datagrams waiting at the receiver count against the sender's buffer: the smallest
        // one holds only a few.
        const int smallest = 1;
        setsockopt(ends[0], SOL_SOCKET, SO_SNDBUF, &smallest, sizeof smallest);
        EXPECT_TRUE(socket->assignSocket(ends[0]));
        receiver = ends[1];
        EXPECT_EQ(socket->sendPath(), Path::Batch) << "no segmentation on a local socket";
    }
    ~SendQueue() override {
        socket.reset();
        if (receiver != -1)
            close(receiver);
    }

    void queue(uint8_t first, int count) {
        for (int i = 0; i < count; ++i) {
            const uint8_t bytes[3] = {uint8_t(first + i), 0, 0};
            ASSERT_TRUE(socket->sendRaw(bytes, sizeof bytes));
        }
    }

    // The first byte of every datagram waiting at the receiver, in order.
    std::vector<int> drain() {
        std::vector<int> seen;
        uint8_t bytes[64];
        while (recv(receiver, bytes, sizeof bytes, MSG_DONTWAIT) > 0)
            seen.push_back(bytes[0]);
        return seen;
    }

    EPollThread loop{"main", 5, false};
    std::unique_ptr<CountingSocket> socket;
    int receiver = -1;
};

// A partial sendmmsg keeps the rest queued in order, a full receiver (EAGAIN) keeps all of
// them, and the next flush starts with the first unsent datagram.
TEST_F(SendQueue, PartialAndRefusedWritesKeepTheRestInOrder) {
    queue(0, 32);
    EXPECT_TRUE(socket->flushSendQueue());
    std::vector<int> seen = drain();
    const size_t taken = seen.size();
    ASSERT_GT(taken, 0u);
    ASSERT_LT(taken, 32u) << "the receiver took the whole batch; nothing to show";
    EXPECT_EQ(socket->queued(), 32 - taken);

    queue(32, 1);  // behind the rest
    ASSERT_TRUE(socket->flushSendQueue());
    EXPECT_FALSE(socket->flushSendQueue()) << "a full receiver answers EAGAIN";
    const size_t keptAfterRefusal = socket->queued();
    EXPECT_GT(keptAfterRefusal, 0u);
    for (std::vector<int> more = drain(); !more.empty(); more = drain()) {
        seen.insert(seen.end(), more.begin(), more.end());
        socket->flushSendQueue();
    }
    EXPECT_EQ(socket->queued(), 0u);
    ASSERT_EQ(seen.size(), 33u);
    for (size_t i = 0; i < seen.size(); ++i)
        EXPECT_EQ(seen[i], int(i));
}

// With 32 queued the next datagram is refused while the receiver takes nothing; an error other
// than EAGAIN drops the whole queue.
TEST_F(SendQueue, FullQueueThatCannotFlushRefusesAndAHardErrorDropsIt) {
    queue(0, 32);
    ASSERT_TRUE(socket->flushSendQueue());
    queue(100, int(32 - socket->queued()));
    ASSERT_EQ(socket->queued(), 32u);
    const uint8_t bytes[3] = {};
    EXPECT_FALSE(socket->sendRaw(bytes, sizeof bytes));
    EXPECT_EQ(socket->queued(), 32u);
    close(receiver);
    receiver = -1;
    EXPECT_FALSE(socket->flushSendQueue());
    EXPECT_EQ(socket->queued(), 0u);
}

// Keeps every datagram it is handed, with the source port.
class RecordingSocket : public BondingChannelUDPSocket {
  public:
    using BondingChannelUDPSocket::BondingChannelUDPSocket;
    int onPacket(const sockaddr* source, socklen_t, uint8_t* bytes, size_t length) override {
        received.emplace_back(bytes, bytes + length);
        ports.push_back(ntohs(reinterpret_cast<const sockaddr_in*>(source)->sin_port));
        return 1;
    }
    std::vector<Bytes> received;
    std::vector<uint16_t> ports;
};

sockaddr_in bound_loopback(int fd) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t length = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    return a;
}

// A datagram whose every byte tells its place in the sequence.
Bytes datagram(size_t index, size_t size) {
    Bytes b(size);
    for (size_t i = 0; i < size; ++i)
        b[i] = uint8_t(index * 31 + i);
    return b;
}

// Runs broken by a shorter last datagram, a longer one, empty and single datagrams, the largest
// slot, and more than a queue holds.
std::vector<size_t> mixed_sizes() {
    std::vector<size_t> sizes;
    sizes.insert(sizes.end(), 5, 100);
    sizes.push_back(60);
    sizes.insert(sizes.end(), 3, 100);
    sizes.insert(sizes.end(), 2, 200);
    sizes.push_back(0);
    sizes.push_back(7);
    sizes.insert(sizes.end(), 4, BondingChannelUDPSocket::kMaxQueuedBytes);
    sizes.push_back(1);
    sizes.insert(sizes.end(), 40, 1424);
    sizes.push_back(1000);
    return sizes;
}

struct LoopbackCase {
    Path path;
    bool refuseSegments;  // SO_NO_CHECK: the kernel refuses every segmented send (EINVAL)
    const char* name;
};

// The socket under test, connected on loopback to a plain UDP socket that reads what is on the
// wire one datagram at a time.
class LoopbackPaths : public ::testing::TestWithParam<LoopbackCase> {
  protected:
    void SetUp() override {
        socket = std::make_unique<RecordingSocket>(&loop, GetParam().path);
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        peer = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        const sockaddr_in ours = bound_loopback(fd);
        const sockaddr_in theirs = bound_loopback(peer);
        peerPort = ntohs(theirs.sin_port);
        ASSERT_EQ(connect(fd, reinterpret_cast<const sockaddr*>(&theirs), sizeof theirs), 0);
        ASSERT_EQ(connect(peer, reinterpret_cast<const sockaddr*>(&ours), sizeof ours), 0);
        const int room = 4 << 20;
        setsockopt(peer, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room);
        setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room);
        if (GetParam().refuseSegments) {
            const int on = 1;
            ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_NO_CHECK, &on, sizeof on), 0);
        }
        ASSERT_TRUE(socket->assignSocket(fd));
        socket->preparePaths();
    }
    void TearDown() override {
        socket.reset();
        close(peer);
    }

    std::vector<Bytes> peerReads() {
        std::vector<Bytes> seen;
        Bytes bytes(70000);
        for (ssize_t n; (n = recv(peer, bytes.data(), bytes.size(), MSG_DONTWAIT)) >= 0;)
            seen.emplace_back(bytes.begin(), bytes.begin() + n);
        return seen;
    }

    // A run of `count` datagrams of `size` from the peer in one segmented send, as a sender
    // with segmentation offload makes it (the last one `last` bytes).
    void peerSendsRun(size_t first, size_t count, size_t size, size_t last,
                      std::vector<Bytes>& sent) {
        Bytes run;
        for (size_t i = 0; i < count; ++i) {
            sent.push_back(datagram(first + i, i + 1 == count ? last : size));
            run.insert(run.end(), sent.back().begin(), sent.back().end());
        }
        iovec vector{run.data(), run.size()};
        union {
            cmsghdr header;
            uint8_t bytes[CMSG_SPACE(sizeof(uint16_t))];
        } control{};
        msghdr message{};
        message.msg_iov = &vector;
        message.msg_iovlen = 1;
        message.msg_control = control.bytes;
        message.msg_controllen = sizeof control.bytes;
        cmsghdr* c = CMSG_FIRSTHDR(&message);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        const auto segment = uint16_t(size);
        std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
        ASSERT_EQ(sendmsg(peer, &message, 0), ssize_t(run.size()));
    }

    EPollThread loop{"main", 5, false};
    std::unique_ptr<RecordingSocket> socket;
    int peer = -1;
    uint16_t peerPort = 0;
};

// Whatever the path, the peer reads the queued datagrams one for one, same sizes, same bytes,
// in their order; the offload path needs one call per flush, also where the kernel refuses
// segments and the refused runs go out as single datagrams in the same call's retry.
TEST_P(LoopbackPaths, PeerReadsTheDatagramsAsQueued) {
    const LoopbackCase c = GetParam();
    LogCapture log;
    const std::vector<size_t> sizes = mixed_sizes();
    std::vector<Bytes> sent;
    size_t flushes = 0;
    for (size_t i = 0; i < sizes.size(); ++i) {
        sent.push_back(datagram(i, sizes[i]));
        flushes += socket->queued() == BondingChannelUDPSocket::kBatch ? 1 : 0;
        ASSERT_TRUE(socket->sendRaw(sent.back().data(), sent.back().size())) << i;
    }
    ASSERT_TRUE(socket->flushSendQueue());
    ++flushes;
    EXPECT_EQ(socket->queued(), 0u);
    EXPECT_EQ(peerReads(), sent);
    const auto& counters = socket->counters();
    EXPECT_EQ(counters.sentDatagrams, sent.size());
    if (c.path == Path::Single) {
        EXPECT_EQ(counters.sendCalls, sent.size());
    } else if (!c.refuseSegments) {
        EXPECT_EQ(counters.sendCalls, flushes);
    }
    EXPECT_EQ(log.contains("UDP segmentation offload refused"), c.refuseSegments);
    EXPECT_EQ(socket->sendPath(), c.path);
}

// Runs that a sender with segmentation offload sent whole, and plain datagrams between them,
// reach onPacket one datagram at a time on every receive path, longer ones cut to a slot; with
// receive offload a few calls take them all.
TEST_P(LoopbackPaths, CoalescedRunsArriveAsSingleDatagrams) {
    std::vector<Bytes> sent;
    peerSendsRun(0, 20, 1424, 1424, sent);
    peerSendsRun(20, 7, 300, 120, sent);
    sent.push_back(datagram(27, 80));
    ASSERT_EQ(send(peer, sent.back().data(), sent.back().size(), 0), 80);
    peerSendsRun(28, 3, 1700, 1650, sent);
    sent.push_back(datagram(31, 3000));
    ASSERT_EQ(send(peer, sent.back().data(), sent.back().size(), 0), 3000);
    peerSendsRun(32, 40, 64, 64, sent);
    peerSendsRun(72, 64, 1, 1, sent);
    for (Bytes& b : sent)
        b.resize(std::min(b.size(), BondingChannelUDPSocket::kSlotBytes));

    socket->onEvent(epoll_event{EPOLLIN, {}});
    EXPECT_EQ(socket->received, sent);
    EXPECT_EQ(socket->ports, std::vector<uint16_t>(sent.size(), peerPort));
    if (socket->receivePath() == Path::Offload) {
        EXPECT_LE(socket->counters().receiveCalls, 2u) << "the runs were not read coalesced";
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, LoopbackPaths,
                         testing::Values(LoopbackCase{Path::Offload, false, "offload"},
                                         LoopbackCase{Path::Offload, true, "offload_refused"},
                                         LoopbackCase{Path::Batch, false, "mmsg"},
                                         LoopbackCase{Path::Single, false, "single"}),
                         [](const testing::TestParamInfo<LoopbackCase>& info) {
                             return std::string(info.param.name);
                         });

// The kernel here has both offloads: the default socket takes them on a UDP descriptor.
TEST(UdpSocketPaths, DefaultIsTheOffloadPath) {
    EPollThread loop{"main", 5, false};
    auto owned = std::make_unique<CountingSocket>(&loop);  // too large for a stack
    CountingSocket& socket = *owned;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    bound_loopback(fd);
    ASSERT_TRUE(socket.assignSocket(fd));
    EXPECT_EQ(socket.sendPath(), Path::Offload);
    EXPECT_EQ(socket.receivePath(), Path::Offload);
    socket.limitPath(Path::Batch);
    EXPECT_EQ(socket.sendPath(), Path::Batch);
    EXPECT_EQ(socket.receivePath(), Path::Batch);
    int gro = -1;
    socklen_t length = sizeof gro;
    ASSERT_EQ(getsockopt(fd, SOL_UDP, UDP_GRO, &gro, &length), 0);
    EXPECT_EQ(gro, 0) << "coalesced buffers would be cut to a slot";
}

}  // namespace
