// The server connection against the loopback test server, in a private network namespace:
// connecting at once, the retry pause, restarts on route changes, and servers that never read,
// flood replies or never answer the connect.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "forked_daemon.h"
#include "framework/kmr_daemon.h"
#include "private_network.h"
#include "tcp_peer.h"
#include "tesmor/message.h"
#include "tesmor/tcp_connection.h"
#include "tesmor/tesmor_config.h"
#include "wait_until.h"

namespace {

using namespace std::chrono_literals;

constexpr int kRetrySeconds = 2;

// Sends numbered frames every second (and one at once), reporting states, data and queue.
class Driver : public observer {
  public:
    Driver(const std::string& host, uint16_t port, size_t frame_bytes, int frames_per_tick)
        : connection_(host, port, "", 0),
          frame_bytes_(frame_bytes),
          frames_per_tick_(frames_per_tick) {
        connection_.set_state_callback(
            [](int, const char* name, void*) { say(std::string("STATE ") + name); }, nullptr);
        connection_.add(this);
        kmr()->timer.create_timer(1, 1, KMRT<Driver, &Driver::tick>, nullptr, this);
        send_frames();
    }
    // A line per read would flood the test's pipe: the largest read is told with each tick.
    void notify(const message* msg) override {
        largest_read_ = std::max(largest_read_, msg->text().size());
    }
    void tick(void*) {
        send_frames();
        say("TICK " + std::to_string(++ticks_) + " queued " + std::to_string(connection_.queued()) +
            " bytes " + std::to_string(connection_.queued_bytes()) + " timers " +
            std::to_string(kmr()->timer.get_numtimer()) + " largest read " +
            std::to_string(largest_read_));
    }

  private:
    void send_frames() {
        for (int i = 0; i < frames_per_tick_; ++i) {
            std::string frame = "frame " + std::to_string(next_++);
            frame.resize(frame_bytes_ - 1, '.');
            connection_.send(frame + "\n");
        }
    }

    tcp_connection connection_;
    size_t frame_bytes_;
    int frames_per_tick_;
    int next_ = 0;
    int ticks_ = 0;
    size_t largest_read_ = 0;
};

class ConnectionTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(enter_private_network()); }

    std::unique_ptr<ForkedDaemon> start(const std::string& host, uint16_t port,
                                        size_t frame_bytes = 16, int frames_per_tick = 1) {
        auto child = std::make_unique<ForkedDaemon>([=] {
            tesmor_config::instance()->retry = kRetrySeconds;
            Driver driver(host, port, frame_bytes, frames_per_tick);
            return kmr()->eventloop(true) == 0 ? 0 : 3;
        });
        return child;
    }

    static void stop(ForkedDaemon& child) {
        child.signal(SIGHUP);
        const int status = child.wait();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << child.output();
    }
};

size_t count_of(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size())
        ++n;
    return n;
}

// The largest number that follows each occurrence of key.
long largest_after(const std::string& text, const std::string& key) {
    long largest = -1;
    for (size_t at = 0; (at = text.find(key, at)) != std::string::npos; at += key.size())
        largest = std::max(largest, std::strtol(text.c_str() + at + key.size(), nullptr, 10));
    return largest;
}

}  // namespace

TEST_F(ConnectionTest, FirstFrameAtOnceThenRetryPauseAfterTheServerCloses) {
    TcpPeer server;
    auto child = start("127.0.0.1", server.port());
    ASSERT_TRUE(child->wait_for("STATE CONNECTED"));
    // Connected by the first send, before the first tick.
    EXPECT_EQ(child->output().find("TICK"), std::string::npos) << child->output();
    ASSERT_TRUE(wait_until([&] { return server.received().starts_with("frame 0"); }));
    ASSERT_TRUE(child->wait_for("TICK 2"));

    server.close_client();
    ASSERT_TRUE(child->wait_for("STATE CLOSED"));
    EXPECT_NE(child->output().find("STATE CLOSING"), std::string::npos);
    ASSERT_TRUE(wait_until([&] { return server.accepts().size() == 2; }, 10s));
    const auto pause = server.accepts()[1] - server.closes()[0];
    // Whole seconds are compared, so the pause is at least retry - 1 seconds.
    EXPECT_GE(pause, std::chrono::seconds(kRetrySeconds - 1));
    // Frames queued while closed arrive after the reconnect, in order.
    const size_t before = server.received().size();
    ASSERT_TRUE(wait_until([&] { return server.received().size() > before; }));
    ASSERT_TRUE(child->wait_for("TICK 6"));
    const std::string later = server.received().substr(before);
    long previous = -1;
    for (size_t at = 0; (at = later.find("frame ", at)) != std::string::npos; at += 6) {
        const long n = std::strtol(later.c_str() + at + 6, nullptr, 10);
        EXPECT_GT(n, previous);
        previous = n;
    }
    stop(*child);
    EXPECT_EQ(count_of(child->output(), "TCP connection closed"), 1u);
}

TEST_F(ConnectionTest, UnicastRouteRestartsTheConnectionBlackholeRouteDoesNot) {
    TcpPeer server;
    auto child = start("127.0.0.1", server.port());
    ASSERT_TRUE(child->wait_for("STATE CONNECTED"));
    ASSERT_TRUE(child->wait_for("TICK 1"));

    ASSERT_TRUE(ip("route add blackhole 10.78.0.0/24"));
    ASSERT_TRUE(ip("-6 route add 2001:db8::/64 dev lo"));
    ASSERT_TRUE(child->wait_for("TICK 3"));
    EXPECT_EQ(child->output().find("Routing table changed"), std::string::npos);
    EXPECT_EQ(server.accepts().size(), 1u);

    ASSERT_TRUE(ip("route add 10.77.0.0/24 dev lo"));
    ASSERT_TRUE(child->wait_for("Routing table changed, restarting connection"));
    ASSERT_TRUE(child->wait_for("STATE CLOSED"));
    ASSERT_TRUE(wait_until([&] { return server.accepts().size() == 2; }, 10s));

    // A burst of changes within a moment is told once per second of the clock at most.
    for (int i = 1; i <= 5; ++i)
        ASSERT_TRUE(ip("route add 10.80." + std::to_string(i) + ".0/24 dev lo"));
    ASSERT_TRUE(child->wait_for("TICK 8"));
    stop(*child);
    const size_t told = count_of(child->output(), "Routing table changed");
    EXPECT_GE(told, 2u);
    EXPECT_LE(told, 3u);
}

TEST_F(ConnectionTest, ServerThatNeverReadsKeepsTheQueueBoundedAndTheScheduleRunning) {
    TcpPeer server("127.0.0.1", 0, 4096);
    server.set_mode(TcpPeer::mode::never_read);
    auto child = start("127.0.0.1", server.port(), 128 * 1024, 8);
    ASSERT_TRUE(child->wait_for("TICK 6")) << child->output();
    stop(*child);
    EXPECT_GT(largest_after(child->output(), " queued "), 0) << "the server did push back";
    EXPECT_LE(largest_after(child->output(), " queued "),
              static_cast<long>(tcp_connection::kMaxQueued));
    EXPECT_LE(largest_after(child->output(), " bytes "),
              static_cast<long>(tcp_connection::kMaxQueuedBytes + 128 * 1024));
    EXPECT_NE(child->output().find("send queue full"), std::string::npos);
}

TEST_F(ConnectionTest, ShortWritesKeepTheRestSoTheStreamHoldsOnlyWholeTexts) {
    constexpr size_t kFrameBytes = 256 * 1024;
    TcpPeer server("127.0.0.1", 0, 4096);
    server.set_mode(TcpPeer::mode::slow);
    auto child = start("127.0.0.1", server.port(), kFrameBytes, 8);
    ASSERT_TRUE(child->wait_for("TICK 5"));
    stop(*child);
    EXPECT_GT(largest_after(child->output(), " queued "), 1) << "writes came back short";
    const std::string stream = server.received();
    ASSERT_GT(stream.size(), 4 * kFrameBytes);
    // Every complete line is one whole text: no text was cut, interleaved or doubled.
    long previous = -1;
    size_t start = 0;
    for (size_t end; (end = stream.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string line = stream.substr(start, end - start);
        ASSERT_EQ(line.size(), kFrameBytes - 1) << "at byte " << start;
        ASSERT_TRUE(line.starts_with("frame ")) << "at byte " << start;
        const long n = std::strtol(line.c_str() + 6, nullptr, 10);
        EXPECT_GT(n, previous);
        previous = n;
    }
}

TEST_F(ConnectionTest, FloodingServerIsReadInBoundedStepsAndTheScheduleRuns) {
    TcpPeer server;
    server.set_mode(TcpPeer::mode::flood);
    auto child = start("127.0.0.1", server.port());
    // Under a heavily loaded machine ticks may come late, but they come: the flooding peer and
    // the sanitizers share the processors with the whole suite.
    constexpr int kLoadedTicksMs = 60000;
    ASSERT_TRUE(child->wait_for("TICK 4", kLoadedTicksMs)) << child->output().size();
    stop(*child);
    EXPECT_GT(server.flooded_bytes(), 0u);
    EXPECT_GT(largest_after(child->output(), "largest read "), 0);
    EXPECT_LE(largest_after(child->output(), "largest read "),
              static_cast<long>(tcp_connection::kMaxReadPerEvent + tcp_connection::kReadBytes));
}

TEST_F(ConnectionTest, ConnectThatNeverCompletesRunsOnePollTimerAndKeepsTheQueue) {
    // SYNs towards this net leave by loopback and are dropped: the connect stays in progress.
    ASSERT_TRUE(ip("route add 10.79.0.0/24 dev lo"));
    auto child = start("10.79.0.5", 7000, 16, 4);
    ASSERT_TRUE(child->wait_for("STATE CONNECTING"));
    ASSERT_TRUE(child->wait_for("TICK 5"));
    stop(*child);
    // The driver's own timer and at most one connect poll.
    EXPECT_LE(largest_after(child->output(), " timers "), 2);
    EXPECT_EQ(largest_after(child->output(), " queued "), 4 + 5 * 4);
    EXPECT_EQ(child->output().find("STATE CONNECTED"), std::string::npos);
}
