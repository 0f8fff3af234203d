// The send queue against a receiver that takes only part of a batch: a local datagram socket
// pair with the smallest send buffer, which holds a few datagrams, stands in for a full path.
#include "channel/bondingchanneludpsocket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "eventloop/epollthread.h"
#include "settings/globalflagregistry.h"

namespace {

class CountingSocket : public BondingChannelUDPSocket {
  public:
    using BondingChannelUDPSocket::BondingChannelUDPSocket;
    int onPacket(const sockaddr*, socklen_t, uint8_t*, size_t) override { return 1; }
};

struct SendQueue : ::testing::Test {
    SendQueue() {
        global_flags::useMMSG = true;
        socket = std::make_unique<CountingSocket>(&loop);
        global_flags::useMMSG = false;
        int ends[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends), 0);
        // Datagrams waiting at the receiver count against the sender's buffer: the smallest
        // one holds only a few.
        const int smallest = 1;
        setsockopt(ends[0], SOL_SOCKET, SO_SNDBUF, &smallest, sizeof smallest);
        EXPECT_TRUE(socket->assignSocket(ends[0]));
        receiver = ends[1];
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

}  // namespace
