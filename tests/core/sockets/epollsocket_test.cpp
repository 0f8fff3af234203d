#include "sockets/epollsocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "eventloop/epollthread.h"
#include "log_capture.h"
#include "loop_call.h"
#include "released_on_close.h"
#include "socket_test_data.h"
#include "sockets/epollsocketlistener.h"
#include "tick_loop.h"

namespace {

using namespace std::chrono_literals;

constexpr int kLoopWaitMs = 5;
constexpr size_t kTwoMiB = size_t{2} << 20;

// Unresolvable names must fail quickly, also where no name server answers.
const bool kQuickResolver = setenv("RES_OPTIONS", "timeout:1 attempts:1", 0) == 0;

class TestSocket : public EpollSocket {
  public:
    TestSocket(EPollThread* thread, int descriptor, bool* destroyed = nullptr)
        : EpollSocket(thread, descriptor), destroyed_(destroyed) {}
    ~TestSocket() override {
        if (destroyed_)
            *destroyed_ = true;
    }
    void onData(const char* data, int length) override {
        received.append(data, static_cast<size_t>(length));
        if (dataHook)
            dataHook(data, length);
    }
    void onClosed() override { ++closed; }
    void onConnected() override {
        ++connected;
        if (connectedHook)
            connectedHook();
    }
    void onConnectFailed() override {
        ++failed;
        if (failedHook)
            failedHook();
    }

    std::string received;
    int closed = 0, connected = 0, failed = 0;
    std::function<void(const char*, int)> dataHook;
    std::function<void()> connectedHook;
    std::function<void()> failedHook;

  private:
    bool* destroyed_;
};

// Keeps every accepted connection as a TestSocket until it is destroyed.
class TestListener : public EpollSocketListener {
  public:
    using EpollSocketListener::EpollSocketListener;
    ~TestListener() override {
        for (auto* s : accepted)
            delete s;
    }
    void onAccept(int descriptor, const sockaddr*, socklen_t, bool) override {
        accepted.push_back(new TestSocket(thread(), descriptor));
        if (acceptHook)
            acceptHook(*accepted.back());
    }
    void onAcceptFailed() override { failuresSeen.push_back(acceptFailures()); }

    std::vector<TestSocket*> accepted;
    std::vector<int> failuresSeen;
    std::function<void(TestSocket&)> acceptHook;
};

// A plain blocking client connection; -1 when refused.
int blocking_connect(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in address = loopback(port);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool cloexec(int fd) {
    return fcntl(fd, F_GETFD) & FD_CLOEXEC;
}

// Loopback takes megabytes in one send; a small send buffer makes the write queue do the work.
void shrink_send_buffer(int fd) {
    constexpr int kSendBufferBytes = 16384;
    ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSendBufferBytes, sizeof kSendBufferBytes), 0);
}

class SocketTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(loop.start()); }
    void TearDown() override {
        call_on_loop(loop, [&] {
            if (listener)
                listener.release()->deleteLater();
        });
        loop.stop();
        loop.join();
    }

    uint16_t listen() {
        uint16_t port = 0;
        call_on_loop(loop, [&] {
            listener = std::make_unique<TestListener>(&loop);
            ASSERT_TRUE(listener->listen("127.0.0.1", "0"));
            port = listener->localPort();
        });
        return port;
    }

    EPollThread loop{"sockets", kLoopWaitMs, true};
    std::unique_ptr<TestListener> listener;
};

TEST_F(SocketTest, TwoMebibytesInOneWriteArriveWholeAndInOrder) {
    const std::string payload = pattern(kTwoMiB);
    const uint16_t port = listen();
    std::unique_ptr<TestSocket> client;
    size_t queuedAfterWrite = 0;
    size_t largestEchoQueue = 0;
    call_on_loop(loop, [&] {
        // The server side echoes every piece back, queueing what the client cannot take yet.
        listener->acceptHook = [&](TestSocket& server) {
            shrink_send_buffer(server.descriptor());
            server.dataHook = [&server, &largestEchoQueue](const char* data, int length) {
                ASSERT_EQ(server.write(data, length, true), length);
                largestEchoQueue = std::max(largestEchoQueue, server.queuedBytes());
            };
        };
        client = std::make_unique<TestSocket>(&loop, -1);
        client->connectedHook = [&] {
            shrink_send_buffer(client->descriptor());
            ASSERT_EQ(client->write(payload.data(), static_cast<int>(payload.size()), true),
                      static_cast<int>(payload.size()));
            queuedAfterWrite = client->queuedBytes();
        };
        ASSERT_TRUE(client->connect("127.0.0.1", std::to_string(port)));
        EXPECT_FALSE(client->connect("127.0.0.1", std::to_string(port)));  // already connecting
    });
    ASSERT_TRUE(loop_eventually(loop, [&] { return client->received.size() >= kTwoMiB; }));
    call_on_loop(loop, [&] {
        ASSERT_EQ(listener->accepted.size(), 1u);
        TestSocket& server = *listener->accepted.front();
        EXPECT_TRUE(server.received == payload) << "server side differs";
        EXPECT_TRUE(client->received == payload) << "echo differs";
        EXPECT_EQ(client->queuedBytes(), 0u);
        EXPECT_EQ(client->connected, 1);
        EXPECT_FALSE(client->connect("127.0.0.1", "1"));  // holds a descriptor
        EXPECT_TRUE(cloexec(client->descriptor()));
        EXPECT_TRUE(cloexec(server.descriptor()));
        client.reset();
    });
    // Both directions went through the queue, over more than one chunk.
    EXPECT_GT(queuedAfterWrite, size_t{EpollSocket::kChunkBytes});
    EXPECT_GT(largestEchoQueue, 0u);
}

// A port that refuses connections: bound, never listening.
int closed_port_socket(uint16_t& port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopback(0);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    return fd;
}

// A listener with backlog 0 that never accepts, its one queue slot taken: further connection
// attempts are never answered.
struct SilentListener {
    SilentListener() {
        fd = closed_port_socket(port);
        EXPECT_EQ(::listen(fd, 0), 0);
        filler = blocking_connect(port);
        EXPECT_GE(filler, 0);
    }
    ~SilentListener() {
        close(filler);
        close(fd);
    }
    int fd, filler;
    uint16_t port;
};

TEST_F(SocketTest, ConnectOutcomes) {
    ASSERT_TRUE(kQuickResolver);
    enum class End { Keep, DeleteLater, DeleteNow };
    uint16_t closedPort;
    const int closedFd = closed_port_socket(closedPort);
    const SilentListener silent;
    const uint16_t livePort = listen();
    struct Case {
        const char* name;
        std::string host, port, interfaceName;
        End end;
        int error;  // for the kept sockets
        bool waitsForTimeout;
    } cases[] = {
        {"closed port", "127.0.0.1", std::to_string(closedPort), "", End::Keep, 3, false},
        {"unresolvable name", "nonexistent.invalid", "80", "", End::Keep, 1, false},
        {"missing interface", "127.0.0.1", std::to_string(closedPort), "nosuchif0", End::Keep, 4,
         false},
        {"never accepted", "127.0.0.1", std::to_string(silent.port), "", End::Keep, 3, true},
        {"deleteLater while connecting", "127.0.0.1", std::to_string(silent.port), "",
         End::DeleteLater, 0, false},
        {"deleted while connecting", "127.0.0.1", std::to_string(livePort), "", End::DeleteNow, 0,
         false},
    };
    constexpr size_t kCases = std::size(cases);
    struct Outcome {
        int hooks = 0;
        bool destroyed = false;
        std::chrono::steady_clock::duration took{};
        TestSocket* socket = nullptr;
    } outcomes[kCases];
    const auto started = std::chrono::steady_clock::now();
    call_on_loop(loop, [&] {
        for (size_t i = 0; i < kCases; ++i) {
            auto* socket = new TestSocket(&loop, -1, &outcomes[i].destroyed);
            outcomes[i].socket = socket;
            auto finished = [&, i] {
                ++outcomes[i].hooks;
                outcomes[i].took = std::chrono::steady_clock::now() - started;
            };
            socket->connectedHook = finished;
            socket->failedHook = finished;
            socket->setInterfaceName(cases[i].interfaceName);
            ASSERT_TRUE(socket->connect(cases[i].host, cases[i].port)) << cases[i].name;
            if (cases[i].end == End::DeleteLater) {
                socket->deleteLater();
                EXPECT_FALSE(outcomes[i].destroyed) << "destroyed inside the call that asked";
            } else if (cases[i].end == End::DeleteNow) {
                delete socket;
            }
        }
    });
    // A socket does not wait for its connect to go: the loop may end before the outcome comes.
    call_on_loop(loop, [&] {
        for (size_t i = 0; i < kCases; ++i) {
            if (cases[i].end == End::DeleteLater) {
                EXPECT_TRUE(outcomes[i].destroyed) << cases[i].name;
            }
        }
    });
    ASSERT_TRUE(loop_eventually(loop, [&] {
        for (size_t i = 0; i < kCases; ++i)
            if (cases[i].end == End::Keep ? outcomes[i].hooks == 0 : !outcomes[i].destroyed)
                return false;
        // The connection made for the deleted socket was closed, not leaked.
        return listener->accepted.size() == 1 && listener->accepted[0]->closed == 1;
    }));
    call_on_loop(loop, [&] {
        for (size_t i = 0; i < kCases; ++i) {
            SCOPED_TRACE(cases[i].name);
            if (cases[i].end != End::Keep) {
                EXPECT_EQ(outcomes[i].hooks, 0);
                continue;
            }
            EXPECT_EQ(outcomes[i].hooks, 1);
            EXPECT_EQ(outcomes[i].socket->failed, 1);
            EXPECT_EQ(outcomes[i].socket->connectError(), cases[i].error);
            EXPECT_EQ(outcomes[i].socket->descriptor(), -1);
            EXPECT_EQ(outcomes[i].took >= 4500ms, cases[i].waitsForTimeout);
            delete outcomes[i].socket;
        }
    });
    close(closedFd);
}

TEST_F(SocketTest, WriteQueuesFlushesAndIsBounded) {
    const uint16_t port = listen();
    // The peer never reads, so everything beyond the socket buffers stays queued.
    const int peer = blocking_connect(port);
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(loop_eventually(loop, [&] { return listener->accepted.size() == 1; }));
    LogCapture log;
    call_on_loop(loop, [&] {
        TestSocket& s = *listener->accepted.front();
        const std::string bytes = pattern(1000);
        EXPECT_EQ(s.write(bytes.data(), 1000, false), 1000);  // only queued
        EXPECT_EQ(s.queuedBytes(), 1000u);
        EXPECT_EQ(s.write(nullptr, 0, true), 0);  // flushes
        EXPECT_EQ(s.queuedBytes(), 0u);
        const std::string chunk(EpollSocket::kChunkBytes, 'q');
        for (size_t queued = 0; queued + chunk.size() <= EpollSocket::kMaxQueuedBytes;
             queued += chunk.size())
            ASSERT_EQ(s.write(chunk.data(), static_cast<int>(chunk.size()), false),
                      static_cast<int>(chunk.size()));
        EXPECT_EQ(s.queuedBytes(), EpollSocket::kMaxQueuedBytes);
        EXPECT_EQ(s.write("x", 1, false), -1);  // one byte over the bound
        EXPECT_EQ(s.closed, 1);
        EXPECT_EQ(s.descriptor(), -1);
        EXPECT_EQ(s.queuedBytes(), 0u);
        EXPECT_EQ(s.write("x", 1, true), -1);
    });
    EXPECT_TRUE(log.contains("Write queue of socket"));
    char c;
    EXPECT_EQ(read(peer, &c, 1), 1);  // the flushed bytes made it before the close
    close(peer);
}

TEST_F(SocketTest, SlowPartialWriteIsLoggedOncePerEpisode) {
    const uint16_t port = listen();
    const int peer = blocking_connect(port);
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(loop_eventually(loop, [&] { return listener->accepted.size() == 1; }));
    constexpr int kRetries = 20;
    const std::string backlog = pattern(kTwoMiB);
    LogCapture log;
    size_t written = 0;
    // Fills what the peer's socket takes, then retries the flush many times.
    auto episode = [&] {
        call_on_loop(loop, [&] {
            TestSocket& s = *listener->accepted.front();
            shrink_send_buffer(s.descriptor());
            ASSERT_EQ(s.write(backlog.data(), static_cast<int>(backlog.size()), true),
                      static_cast<int>(backlog.size()));
        });
        written += backlog.size();
        for (int i = 0; i < kRetries; ++i) {
            call_on_loop(loop, [&] { listener->accepted.front()->write("more", 4, true); });
            written += 4;
        }
    };
    auto slowLines = [&] {
        const auto lines = log.lines();
        return std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
            return line.starts_with("slow partial write");
        });
    };
    episode();
    EXPECT_EQ(slowLines(), 1);
    // The peer takes everything: the queue drains and the episode ends.
    std::string got(written, '\0');
    ASSERT_EQ(recv(peer, got.data(), got.size(), MSG_WAITALL), static_cast<ssize_t>(written));
    ASSERT_TRUE(
        loop_eventually(loop, [&] { return listener->accepted.front()->queuedBytes() == 0; }));
    episode();
    EXPECT_EQ(slowLines(), 2);
    close(peer);
}

// An owner that lets go of its socket as soon as it closes.
class SelfReleasingSocket : public EpollSocket {
  public:
    using EpollSocket::EpollSocket;
    void onData(const char*, int) override {}
    void onClosed() override { delete this; }
};

TEST_F(SocketTest, OwnerMayDeleteTheSocketInOnClosedWithBytesQueued) {
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    call_on_loop(loop, [&] {
        auto* socket = new SelfReleasingSocket(&loop, ends[0]);
        EXPECT_EQ(socket->write("queued", 6, false), 6);
        socket->close();  // nothing of the socket may be touched after onClosed
    });
    close(ends[1]);
}

// The write that closes the socket still runs when the owner asks for its deletion: the socket
// must outlive that write, whether it runs from a tick or from a posted call.
TEST(SocketOwner, DeletesTheSocketFromOnClosedWhileItsWriteRunsFromATickOrAPostedCall) {
    for (const bool posted : {false, true}) {
        SCOPED_TRACE(posted ? "posted call" : "tick");
        int ends[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
        close(ends[1]);  // every send fails from now on
        TickLoop loop;
        ReleasedOnClose<EpollSocket>* socket = nullptr;
        bool destroyed = false;
        std::function<void()> writeOut = [&] {
            socket = new ReleasedOnClose<EpollSocket>(socket, destroyed, &loop, ends[0]);
            ASSERT_EQ(socket->write("queued", 6, false), 6);
            // Flushing the queue fails first, and the owner lets go inside that flush.
            EXPECT_EQ(socket->write("now", 3, true), -1);
            EXPECT_FALSE(destroyed);
        };
        run_once(loop, writeOut, posted);
        EXPECT_TRUE(destroyed);
        EXPECT_EQ(socket, nullptr);
    }
}

TEST_F(SocketTest, PeerCloseEndsInOnClosed) {
    const uint16_t port = listen();
    const int peer = blocking_connect(port);
    ASSERT_GE(peer, 0);
    ASSERT_EQ(::write(peer, "last words", 10), 10);
    close(peer);
    ASSERT_TRUE(loop_eventually(loop, [&] {
        return listener->accepted.size() == 1 && listener->accepted[0]->closed == 1;
    }));
    call_on_loop(loop, [&] { EXPECT_EQ(listener->accepted[0]->received, "last words"); });
}

TEST_F(SocketTest, QueuedBytesFollowASocketMovedToAnotherThread) {
    const uint16_t port = listen();
    const int peer = blocking_connect(port);
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(loop_eventually(loop, [&] { return listener->accepted.size() == 1; }));
    EPollThread other("other", kLoopWaitMs, true);
    ASSERT_TRUE(other.start());
    const std::string payload = pattern(kTwoMiB);
    TestSocket* moved = nullptr;
    call_on_loop(loop, [&] {
        moved = listener->accepted.front();
        listener->accepted.clear();
        shrink_send_buffer(moved->descriptor());
        // The peer is not reading yet: most of it stays queued and write interest is on.
        ASSERT_EQ(moved->write(payload.data(), static_cast<int>(payload.size()), true),
                  static_cast<int>(payload.size()));
        ASSERT_GT(moved->queuedBytes(), 0u);
        ASSERT_TRUE(moved->moveToThread(&other));
    });
    const timeval patience{10, 0};
    ASSERT_EQ(setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience), 0);
    std::string got;
    char buffer[65536];
    while (got.size() < payload.size()) {
        const ssize_t n = read(peer, buffer, sizeof buffer);
        ASSERT_GT(n, 0) << "stalled after " << got.size() << " bytes";
        got.append(buffer, static_cast<size_t>(n));
    }
    EXPECT_TRUE(got == payload);
    call_on_loop(other, [&] { delete moved; });
    close(peer);
}

TEST_F(SocketTest, ListenerCases) {
    uint16_t first = listen();
    call_on_loop(loop, [&] {
        EXPECT_FALSE(listener->listen("", "0"));  // also closes the listening descriptor
        EXPECT_EQ(listener->descriptor(), -1);
        ASSERT_TRUE(listener->listen("127.0.0.1", "0"));
        const uint16_t second = listener->localPort();
        EXPECT_TRUE(listener->listen("127.0.0.1", "0"));
        EXPECT_NE(listener->localPort(), second);
        EXPECT_TRUE(cloexec(listener->descriptor()));
        first = second;
    });
    EXPECT_EQ(blocking_connect(first), -1) << "the replaced listener still accepts";

    // A listener that does not adopt its connections closes them.
    uint16_t plainPort = 0;
    std::unique_ptr<EpollSocketListener> plain;
    call_on_loop(loop, [&] {
        plain = std::make_unique<EpollSocketListener>(&loop);
        ASSERT_TRUE(plain->listen("127.0.0.1", "0"));
        plainPort = plain->localPort();
    });
    const int fd = blocking_connect(plainPort);
    char c;
    EXPECT_EQ(read(fd, &c, 1), 0);
    close(fd);
    call_on_loop(loop, [&] { plain.reset(); });
}

// A burst of connections waits in the backlog and is taken a bounded share per event, so that a
// flood of connects neither holds the loop nor leaves other clients to SYN retries.
TEST_F(SocketTest, ListenerTakesABoundedShareOfABurstPerEvent) {
    class CountingListener : public TestListener {
      public:
        using TestListener::TestListener;
        void onEvent(const epoll_event& event) override {
            const size_t before = accepted.size();
            TestListener::onEvent(event);
            if (accepted.size() > before)
                perEvent.push_back(accepted.size() - before);
        }
        std::vector<size_t> perEvent;
    };
    constexpr int kBurst = 40;
    CountingListener* counting = nullptr;
    uint16_t port = 0;
    call_on_loop(loop, [&] {
        auto made = std::make_unique<CountingListener>(&loop);
        counting = made.get();
        listener = std::move(made);
        ASSERT_TRUE(listener->listen("127.0.0.1", "0"));
        port = listener->localPort();
    });
    std::vector<int> clients;
    // On the loop's own thread, so that every connect completes in the backlog before any accept.
    call_on_loop(loop, [&] {
        for (int i = 0; i < kBurst; ++i)
            clients.push_back(blocking_connect(port));
    });
    for (const int fd : clients)
        ASSERT_GE(fd, 0);
    ASSERT_TRUE(loop_eventually(loop, [&] { return counting->accepted.size() == size_t(kBurst); }));
    call_on_loop(loop, [&] {
        const size_t share = size_t(EpollSocketListener::kMaxAcceptsPerEvent);
        EXPECT_EQ(counting->perEvent, (std::vector<size_t>{share, share, kBurst - 2 * share}));
    });
    for (const int fd : clients)
        close(fd);
}

// With every descriptor number taken, the pending connections cannot be accepted: the listener
// pauses instead of spinning on them, the loop goes on serving, and accepting resumes once
// descriptors are free again.
TEST_F(SocketTest, ExhaustedDescriptorsPauseAcceptingUntilTheyAreFree) {
    constexpr int kClients = 3;
    constexpr auto kWatched = 2500ms;
    const uint16_t port = listen();
    std::vector<int> clients;
    for (int i = 0; i < kClients; ++i)
        clients.push_back(socket(AF_INET, SOCK_STREAM, 0));
    rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    LogCapture log;
    // The lowest free number becomes the limit: no descriptor is left for an accepted connection.
    const int probe = dup(clients.back());
    close(probe);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(probe);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    const sockaddr_in address = loopback(port);
    for (int fd : clients)
        ASSERT_EQ(connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    std::this_thread::sleep_for(kWatched);
    bool paused = false;
    size_t accepted = 0;
    call_on_loop(loop, [&] {  // the loop still takes calls
        paused = listener->acceptPaused();
        accepted = listener->accepted.size();
    });
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_EQ(accepted, 0u);
    EXPECT_TRUE(paused);
    const auto lines = log.lines();
    const auto failures = std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.starts_with("Could not accept socket #");
    });
    // One line per pause of a second: a handful, not one per pass of a spinning loop.
    EXPECT_GE(failures, 1);
    EXPECT_LE(failures, 4);
    ASSERT_TRUE(loop_eventually(loop, [&] { return listener->accepted.size() == kClients; }));
    call_on_loop(loop, [&] {
        ASSERT_GE(listener->failuresSeen.size(), 1u);
        for (size_t i = 0; i < listener->failuresSeen.size(); ++i)
            EXPECT_EQ(listener->failuresSeen[i], static_cast<int>(i + 1));
        EXPECT_EQ(listener->acceptFailures(), 0);
        EXPECT_FALSE(listener->acceptPaused());
    });
    for (int fd : clients)
        close(fd);
}

}  // namespace
