#include "process/localconfigserver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/utilities.h"
#include "control_connection.h"
#include "log_capture.h"
#include "loop_call.h"
#include "process/localconfigclient.h"
#include "process/mainthread.h"

namespace {

using nlohmann::json;

constexpr const char* kOk = R"({"result":"ok"})";
constexpr const char* kUnknownAction = R"({"result":"error"})";
constexpr const char* kJsonFail = R"({"result":"error","type":"json_parse_fail"})";

class RemoteOnlyHandler : public AbstractConfigHandler {
  public:
    RemoteOnlyHandler() : AbstractConfigHandler(48) {}
    std::string handleCommand(const json&, uint32_t) override { return kOk; }
};

// The main loop on a thread of its own, its control link on a free port.
class ControlLinkTest : public testing::Test {
  protected:
    void SetUp() override {
        main_.registerConfigHandler("remote", std::make_unique<RemoteOnlyHandler>());
        loop_ = std::thread([this] { main_.run(); });
        call_on_loop(main_, [this] { port_ = main_.localConfigServer()->localPort(); });
        ASSERT_NE(port_, 0);
    }
    void TearDown() override {
        main_.stop();
        if (loop_.joinable())
            loop_.join();
    }

    LogCapture log_;
    MainThread main_{0, 5};
    std::thread loop_;
    uint16_t port_ = 0;
};

TEST_F(ControlLinkTest, LinesEndAtLfOrCrAndAreAnsweredInOrder) {
    ControlConnection link(port_);
    ASSERT_TRUE(link.connected());
    link.send(R"({"target":"system","action":"x"})"
              "\r\n");
    EXPECT_EQ(link.readLine(), kUnknownAction);
    EXPECT_EQ(link.readLine(), "");

    link.send(R"({"target":"system","action":"set-script-path","path":"/a"})"
              "\n"
              R"({"target":"nope"})"
              "\r");
    EXPECT_EQ(link.readLine(), kOk);
    EXPECT_EQ(link.readLine(), R"({"result":"error","type":"unknown_target"})");

    link.send(R"({"target":"sys)");
    EXPECT_TRUE(link.quietFor(100));
    link.send(R"(tem","action":"y"})"
              "\n");
    EXPECT_EQ(link.readLine(), kUnknownAction);
}

TEST_F(ControlLinkTest, ErrorRepliesLeaveTheConnectionUsable) {
    ControlConnection link(port_);
    const struct {
        std::string request;
        std::string reply;
    } cases[] = {
        {R"({"target":"nope","action":"x"})", R"({"result":"error","type":"unknown_target"})"},
        {R"({"target":"remote"})", R"({"result":"error","type":"no_access"})"},
        {R"(["target","system"])", kJsonFail},
        {R"({"action":"shutdown"})", kJsonFail},
        {R"({"target":7})", kJsonFail},
        {R"({"target":"system"})", kJsonFail},
    };
    for (const auto& c : cases) {
        link.send(c.request + "\n");
        EXPECT_EQ(link.readLine(), c.reply) << c.request;
    }
    link.send("{nope\n");
    const json reply = json::parse(link.readLine().value_or("null"));
    EXPECT_EQ(reply["type"], "parse_fail");
    EXPECT_THAT(reply["message"].get<std::string>(),
                testing::StartsWith("[json.exception.parse_error.101] parse error"));
    link.send(R"({"target":"system","action":"set-script-path","path":"/b"})"
              "\n");
    EXPECT_EQ(link.readLine(), kOk);
}

TEST_F(ControlLinkTest, HttpLikeFirstLineClosesWithoutReply) {
    for (const std::string first :
         {"GET / HTTP/1.1\r\n", "OPTIONS * HTTP/1.1\r\n", "host: 127.0.0.1:5113\r\n",
          "POST /x HTTP/1.1\r\nHost: a\r\n\r\n{\"target\":\"system\",\"action\":\"shutdown\"}\n"}) {
        ControlConnection link(port_);
        link.send(first);
        EXPECT_TRUE(link.closedWithoutData()) << first;
    }
    EXPECT_FALSE(main_.stopRequested());
    // Only the first line counts.
    ControlConnection link(port_);
    link.send("\nGET / HTTP/1.1\n");
    EXPECT_EQ(link.readLine(), "");
    EXPECT_EQ(json::parse(link.readLine().value_or("null"))["type"], "parse_fail");
}

TEST_F(ControlLinkTest, PendingLineOverOneMebibyteCloses) {
    ControlConnection link(port_);
    link.send(R"({"target":"system","action":"x"})"
              "\n");
    EXPECT_EQ(link.readLine(), kUnknownAction);
    link.send(std::string(LocalConfigClient::kMaxPendingLineBytes + 1, ' '));
    EXPECT_TRUE(link.closedWithoutData());
    EXPECT_TRUE(log_.contains("without a line end, closing"));
}

// A client that writes bad lines as fast as it can and reads what comes back, like
// `yes x | socat - TCP:...`.
class Flooder {
  public:
    explicit Flooder(uint16_t port) : fd_(ControlConnection::connect_to(port)) {
        writer_ = std::thread([this] {
            const std::string lines = [] {
                std::string text;
                while (text.size() < 65536)
                    text += "x\n";
                return text;
            }();
            while (!stop_ && ::send(fd_, lines.data(), lines.size(), MSG_NOSIGNAL) > 0) {
            }
        });
        reader_ = std::thread([this] {
            char buffer[65536];
            while (recv(fd_, buffer, sizeof buffer, 0) > 0) {
            }
        });
    }
    ~Flooder() {
        stop_ = true;
        shutdown(fd_, SHUT_RDWR);
        writer_.join();
        reader_.join();
        close(fd_);
    }
    bool connected() const { return fd_ >= 0; }

  private:
    int fd_;
    std::atomic<bool> stop_{false};
    std::thread writer_;
    std::thread reader_;
};

TEST_F(ControlLinkTest, FloodingClientLeavesTheLoopFreeForOthers) {
    Flooder flood(port_);
    ASSERT_TRUE(flood.connected());
    ASSERT_TRUE(
        loop_eventually(main_, [&] { return main_.localConfigServer()->clients().size() == 1; }));
    const uint64_t limitUs = uint64_t{EPollThread::kDefaultWatchdogLimitMs} * 1000;
    for (int round = 0; round < 20; ++round) {
        ControlConnection link(port_);
        link.send(R"({"target":"system","action":"x"})"
                  "\n");
        ASSERT_EQ(link.readLine(), kUnknownAction) << "round " << round;
        // The stamp first: the loop may stamp again between the two reads, never after "now".
        const uint64_t stamp = main_.lastResponse();
        const auto now = static_cast<uint64_t>(monotonic_us());
        EXPECT_LT(now - stamp, limitUs);
    }
}

// Bad lines with long replies: the parser quotes the string it read up to the control character.
// Every tenth names a column of its own instead, so that a lost or reordered reply shows.
std::string numbered_request(int i) {
    constexpr int kColumns = 97;
    constexpr size_t kQuotedBytes = 1000;
    return i % 10 == 0 ? std::string(static_cast<size_t>(i / 10 % kColumns), ' ') + "x"
                       : "\"" + std::string(kQuotedBytes, 'a') + "\x01";
}

std::string numbered_requests(int count) {
    std::string text;
    for (int i = 0; i < count; ++i)
        text += numbered_request(i) + "\n";
    return text;
}

// A connection whose small receive buffer keeps the kernel from holding many of our replies.
int small_window_connection(uint16_t port) {
    constexpr int kReceiveBufferBytes = 4096;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kReceiveBufferBytes, sizeof kReceiveBufferBytes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
        return fd;
    close(fd);
    return -1;
}

void expect_numbered_replies(ControlConnection& link, const MainThread& main, int count) {
    for (int i = 0; i < count; ++i) {
        const auto reply = link.readLine();
        ASSERT_TRUE(reply) << "reply " << i;
        ASSERT_EQ(*reply, MainThread::handleCommandText(main.configHandlers(), numbered_request(i),
                                                        MainThread::kLocalAccess))
            << "reply " << i;
    }
}

TEST_F(ControlLinkTest, ClientThatDoesNotReadStopsBeingReadUntilItsRepliesDrain) {
    // 5 MB of replies, far more than the kernel buffers between us.
    constexpr int kRequests = 5000;
    ControlConnection link(small_window_connection(port_));
    ASSERT_TRUE(link.connected());
    const std::string requests = numbered_requests(kRequests);
    std::thread writer([&] { link.send(requests); });

    // The server answers as much as its queue bound allows and then stops reading.
    size_t mostQueued = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < until) {
        call_on_loop(main_, [&] {
            for (const LocalConfigClient* client : main_.localConfigServer()->clients())
                mostQueued = std::max(mostQueued, client->queuedBytes());
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_LE(mostQueued, 2 * LocalConfigClient::kMaxUnsentReplyBytes);
    expect_numbered_replies(link, main_, kRequests);
    writer.join();
}

// The end of the peer's input is read only once every reply before it has gone out. The kernel
// takes all the requests at once; the replies are read only after the server had time to read
// everything it would.
TEST_F(ControlLinkTest, PeerThatHalfClosesAfterItsRequestsGetsEveryReply) {
    constexpr int kRequests = 5000;
    constexpr auto kServerReadsAhead = std::chrono::seconds(2);
    const int fd = small_window_connection(port_);
    ControlConnection link(fd);
    ASSERT_TRUE(link.send(numbered_requests(kRequests)));
    shutdown(fd, SHUT_WR);
    std::this_thread::sleep_for(kServerReadsAhead);
    expect_numbered_replies(link, main_, kRequests);
    EXPECT_TRUE(link.closedWithoutData());
}

// A reset while the peer is held back still ends the connection.
TEST_F(ControlLinkTest, PeerResetWhileHeldBackEndsTheConnection) {
    const int fd = small_window_connection(port_);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(ControlConnection(dup(fd)).send(numbered_requests(2000)));
    ASSERT_TRUE(loop_eventually(main_, [&] {
        const auto& clients = main_.localConfigServer()->clients();
        return clients.size() == 1 && !clients[0]->readInterest();
    }));
    close(fd);  // unread replies make this a reset
    EXPECT_TRUE(
        loop_eventually(main_, [&] { return main_.localConfigServer()->clients().empty(); }));
}

TEST_F(ControlLinkTest, ShutdownIsAnsweredBeforeTheLoopEnds) {
    ControlConnection link(port_);
    ControlConnection other(port_);
    link.send(R"({"target":"system","action":"shutdown"})"
              "\n");
    EXPECT_EQ(link.readLine(), kOk);
    loop_.join();
    EXPECT_TRUE(log_.contains("Shutting down"));
    // The server and every connection are gone with the loop.
    EXPECT_TRUE(link.closedWithoutData());
    EXPECT_TRUE(other.closedWithoutData());
}

}  // namespace
