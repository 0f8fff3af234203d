/*
 * Drives EpollUDPSocket over loopback: datagram exchange, connecting an already bound socket,
 * failed connects, and deletion while a connect is pending. A recording subclass turns the
 * socket's callbacks into counters and stored datagrams, which the tests then inspect. Sockets are
 * created, used and released inside call_on_loop, while loop_eventually waits for outcomes that
 * arrive after connect or send has returned. Each test therefore alternates between a step on the
 * loop and a wait for its result.
 */
#include "sockets/epolludpsocket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "eventloop/epollthread.h"
#include "log_capture.h"
#include "loop_call.h"

namespace {

constexpr int kLoopWaitMs = 5;

// Set during static initialization, before any test resolves a name, so that a failing lookup ends
// quickly. With overwrite 0 an existing RES_OPTIONS is kept, and setenv still returns 0.
const bool kQuickResolver = setenv("RES_OPTIONS", "timeout:1 attempts:1", 0) == 0;

// The iterator holds a descriptor of its own while it walks the directory, so each result includes
// it. That cancels out when two counts are compared, but a single count is not exact. The count
// covers the whole process.
size_t open_descriptor_count() {
    const auto entries = std::filesystem::directory_iterator("/proc/self/fd");
    return static_cast<size_t>(std::distance(begin(entries), end(entries)));
}

class TestUdpSocket : public EpollUDPSocket {
  public:
    // Starts with no descriptor (-1), so listen or connect has to provide one. The flag behind
    // destroyed is written by the destructor and must outlive the socket.
    TestUdpSocket(EPollThread* thread, bool* destroyed = nullptr)
        : EpollUDPSocket(thread, -1), destroyed_(destroyed) {}
    ~TestUdpSocket() override {
        if (destroyed_)
            *destroyed_ = true;
    }
    void onDatagram(const char* data, int length, const sockaddr* sender, socklen_t) override {
        datagrams.emplace_back(data, static_cast<size_t>(length));
        senderPort = ntohs(reinterpret_cast<const sockaddr_in*>(sender)->sin_port);
    }
    void onClosed() override { ++closed; }
    void onConnected() override { ++connected; }
    void onConnectFailed() override { ++failed; }

    // Listening on port "0" lets the kernel choose a port, so the real number has to be read back
    // from the descriptor.
    uint16_t localPort() const {
        sockaddr_in address{};
        socklen_t length = sizeof address;
        getsockname(descriptor(), reinterpret_cast<sockaddr*>(&address), &length);
        return ntohs(address.sin_port);
    }

    std::vector<std::string> datagrams;
    uint16_t senderPort = 0;
    int closed = 0, connected = 0, failed = 0;

  private:
    bool* destroyed_;
};

class UdpSocketTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(loop.start()); }
    void TearDown() override {
        loop.stop();
        loop.join();
    }
    EPollThread loop{"udp", kLoopWaitMs, true};
};

TEST_F(UdpSocketTest, ConnectedSocketsExchangeDatagramsEmptyOnesIncluded) {
    std::unique_ptr<TestUdpSocket> receiver, sender;
    int bound = -1;
    call_on_loop(loop, [&] {
        receiver = std::make_unique<TestUdpSocket>(&loop);
        sender = std::make_unique<TestUdpSocket>(&loop);
        ASSERT_TRUE(receiver->listen("127.0.0.1", "0"));
        EXPECT_FALSE(receiver->listen("127.0.0.1", "0"));  // holds a descriptor
        ASSERT_TRUE(sender->connect("127.0.0.1", std::to_string(receiver->localPort())));
    });
    ASSERT_TRUE(loop_eventually(loop, [&] { return sender->connected == 1; }));
    call_on_loop(loop, [&] {
        // An empty UDP datagram is a real message, not an end of stream: send returns 0, and the
        // receiver must still report it and stay open.
        ASSERT_EQ(send(sender->descriptor(), "", 0, 0), 0);
        ASSERT_EQ(send(sender->descriptor(), "hello", 5, 0), 5);
    });
    ASSERT_TRUE(loop_eventually(loop, [&] { return receiver->datagrams.size() == 2; }));
    call_on_loop(loop, [&] {
        EXPECT_EQ(receiver->datagrams, (std::vector<std::string>{"", "hello"}));
        EXPECT_EQ(receiver->closed, 0);
        EXPECT_NE(receiver->descriptor(), -1);
        EXPECT_EQ(receiver->senderPort, sender->localPort());

        // The bound socket connects its own descriptor back to the sender.
        bound = receiver->descriptor();
        // A true result means only that the attempt has started; onConnected comes later. The
        // second call arrives while this one is pending, so it is refused and logged.
        ASSERT_TRUE(receiver->connect("127.0.0.1", std::to_string(sender->localPort())));
        LogCapture log;
        EXPECT_FALSE(receiver->connect("127.0.0.1", "1"));
        EXPECT_TRUE(log.contains("Attempting connect when already connecting..."));
    });
    ASSERT_TRUE(loop_eventually(loop, [&] { return receiver->connected == 1; }));
    call_on_loop(loop, [&] {
        // Keeping the descriptor keeps the local port too. The sender is connected to that port,
        // and the kernel would drop "back" if it came from another one.
        EXPECT_EQ(receiver->descriptor(), bound);
        ASSERT_EQ(send(receiver->descriptor(), "back", 4, 0), 4);  // no address: connected
    });
    ASSERT_TRUE(loop_eventually(loop, [&] { return !sender->datagrams.empty(); }));
    call_on_loop(loop, [&] {
        EXPECT_EQ(sender->datagrams.front(), "back");
        receiver.release()->deleteLater();
        sender.release()->deleteLater();
    });
}

TEST_F(UdpSocketTest, ConnectFailuresAndDeletionWhileConnecting) {
    ASSERT_TRUE(kQuickResolver);
    const struct {
        const char* name;
        const char* host;
        const char* interfaceName;
        int error;
    } cases[] = {
        {"unresolvable name", "nonexistent.invalid", "", kConnectResolveFailed},
        {"missing interface", "127.0.0.1", "nosuchif0", kConnectFailed},
    };
    std::vector<std::unique_ptr<TestUdpSocket>> sockets;
    bool deletedDestroyed = false;
    call_on_loop(loop, [&] {
        for (const auto& c : cases) {
            sockets.push_back(std::make_unique<TestUdpSocket>(&loop));
            sockets.back()->setInterfaceName(c.interfaceName);
            // Even the cases that must fail return true here, since the failure is reported later
            // through onConnectFailed. Connecting a UDP socket sends no packet, so nothing needs
            // to listen on the port.
            ASSERT_TRUE(sockets.back()->connect(c.host, "9")) << c.name;
        }
        auto* deleted = new TestUdpSocket(&loop, &deletedDestroyed);
        ASSERT_TRUE(deleted->connect("127.0.0.1", "9"));
        deleted->deleteLater();  // goes once this call returns; its outcome is dropped
        EXPECT_FALSE(deletedDestroyed);
    });
    // Waits for both failures and for the deleted socket's destructor, which sets the flag after
    // the call above has ended.
    ASSERT_TRUE(loop_eventually(loop, [&] {
        for (const auto& s : sockets)
            if (s->failed == 0)
                return false;
        return deletedDestroyed;
    }));
    call_on_loop(loop, [&] {
        for (size_t i = 0; i < std::size(cases); ++i) {
            EXPECT_EQ(sockets[i]->connectError(), cases[i].error) << cases[i].name;
            EXPECT_EQ(sockets[i]->connected, 0) << cases[i].name;
            EXPECT_EQ(sockets[i]->descriptor(), -1) << cases[i].name;
        }
        sockets.clear();
    });
}

// A failed connect of a bound socket keeps that socket and leaves no duplicate of it open.
TEST_F(UdpSocketTest, FailedConnectOfABoundSocketLeaksNoDescriptor) {
    ASSERT_TRUE(kQuickResolver);
    const struct {
        const char* name;
        const char* host;
        const char* interfaceName;
    } cases[] = {
        {"unresolvable name", "nonexistent.invalid", ""},
        {"missing interface", "127.0.0.1", "nosuchif0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<TestUdpSocket> socket;
        int bound = -1;
        size_t before = 0;
        bool destroyed = false;
        call_on_loop(loop, [&] {
            socket = std::make_unique<TestUdpSocket>(&loop, &destroyed);
            ASSERT_TRUE(socket->listen("127.0.0.1", "0"));
            bound = socket->descriptor();
            // Taken after listen, so the baseline already includes the bound socket. If the failed
            // connect left one duplicate open, the later count would be before + 1.
            before = open_descriptor_count();
            socket->setInterfaceName(c.interfaceName);
            ASSERT_TRUE(socket->connect(c.host, "9"));
        });
        ASSERT_TRUE(loop_eventually(loop, [&] { return socket->failed == 1; }));
        call_on_loop(loop, [&] {
            EXPECT_EQ(socket->descriptor(), bound);
            EXPECT_EQ(open_descriptor_count(), before);
            // Ownership passes from the unique_ptr to the loop, so the socket is not deleted
            // twice.
            socket.release()->deleteLater();
        });
        // Deleted at the end of the pass: the next case counts without this socket.
        ASSERT_TRUE(loop_eventually(loop, [&] { return destroyed; }));
    }
}

}  // namespace
