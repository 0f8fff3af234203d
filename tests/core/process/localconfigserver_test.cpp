#include "process/localconfigserver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>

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
