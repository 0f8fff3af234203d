/*
 * Checks the JSON text a tunnel's monitor produces and who receives it. A client gets the schema
 * as soon as it is added, and each broadcast then offers one sample to the clients present,
 * skipping those without room. The recording clients keep what they were sent, so the tests count
 * messages: the schema is the first, samples follow.
 */
#include "tunnel/tunnelmonitor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "eventloop/epollthread.h"
#include "log_capture.h"
#include "tunnel/bondingtunnel.h"

namespace {

// Records what it is sent; one that closes leaves the monitor from inside the send.
class RecordingClient : public TunnelMonitorClient {
  public:
    explicit RecordingClient(AbstractTunnelMonitor* monitor) : monitor_(monitor) {}
    bool canTakeMonitorText(size_t) const override { return room; }
    void sendMonitorText(const std::string& text) override {
        // Recorded before the removal, so the message that triggers the close still counts.
        received.push_back(text);
        if (closeOnSend)
            monitor_->removeClient(this);
    }
    void onMonitorGone() override { monitor_ = nullptr; }

    AbstractTunnelMonitor* monitor_;
    std::vector<std::string> received;
    bool room = true;
    bool closeOnSend = false;
};

class TunnelMonitorTest : public testing::Test {
  protected:
    TunnelMonitorTest() { tunnel_.enabled = false; }

    EPollThread thread_{"monitor-test", 5, false};
    BondingTunnel tunnel_{&thread_};
    AbstractTunnelMonitor& monitor() { return *tunnel_.monitor; }
};

TEST_F(TunnelMonitorTest, SampleValues) {
    EXPECT_EQ(monitor().sample(), "[[0,0,0,0]]");
    BondingChannel* channel = tunnel_.addChannel("lo");
    channel->stats()->currentLatency = 12345;
    channel->lossLastSecond = 0.057f;
    channel->lossLastMinute = 1.0f;
    channel->stats()->inTransit = 7;
    channel->stats()->step.delta = {11, 12, 13, 14, 15};
    tunnel_.queuedTotal = 3;
    // Fractions are cut, not rounded: latency 12345 shows as 123 and loss 0.057 as 5, while a loss
    // of 1.0 gives 100. The step deltas appear as 11, 13, 12, 14, with the middle two swapped and
    // the 15 left out.
    EXPECT_EQ(monitor().sample(), "[[0,3,0,0],[0,11,13,12,14,7,123,5,100,250]]");
}

TEST_F(TunnelMonitorTest, SchemaFirstThenOneSampleForEveryClient) {
    tunnel_.addChannel("lo");
    RecordingClient first(&monitor()), second(&monitor()), third(&monitor());
    for (RecordingClient* client : {&first, &second, &third})
        monitor().addClient(client);
    ASSERT_EQ(first.received.size(), 1u);
    const auto schema = nlohmann::json::parse(first.received[0]);
    EXPECT_EQ(schema["names"], nlohmann::json({"lo"}));

    // The second closes during its send: the third still gets the sample.
    second.closeOnSend = true;
    monitor().broadcast();
    EXPECT_EQ(second.received.size(), 2u);
    EXPECT_EQ(third.received.size(), 2u);
    EXPECT_EQ(monitor().clientCount(), 2u);

    // A client without room misses the sample instead of getting part of it.
    first.room = false;
    monitor().broadcast();
    EXPECT_EQ(first.received.size(), 2u);
    EXPECT_EQ(third.received.size(), 3u);

    LogCapture log;
    // Adding a member again is logged and changes nothing: no second entry and no second schema,
    // so the third client stays at 3 messages.
    monitor().addClient(&third);
    EXPECT_TRUE(log.contains("Client is already in collection"));
    EXPECT_EQ(monitor().clientCount(), 2u);
    EXPECT_EQ(third.received.size(), 3u);

    tunnel_.monitor.reset();
    EXPECT_EQ(first.monitor_, nullptr);
    EXPECT_EQ(third.monitor_, nullptr);
}

}  // namespace
