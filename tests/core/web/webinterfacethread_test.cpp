#include "web/webinterfacethread.h"

#include <gtest/gtest.h>

#include <string>

#include "base/log.h"
#include "log_capture.h"
#include "wait_until.h"
#include "web/weblogring.h"

namespace {

logging::Message message(int number) {
    return {logging::kInfo, "pre", "", "message " + std::to_string(number)};
}

TEST(WebLogRingTest, KeepsTheLastFiveHundredOldestFirst) {
    WebLogRing ring;
    for (int i = 0; i < 3; ++i)
        ring.add(message(i));
    ASSERT_EQ(ring.entries().size(), 3u);
    EXPECT_EQ(ring.entries().front().message, "message 0");

    for (int i = 3; i < 1203; ++i)
        ring.add(message(i));
    const auto entries = ring.entries();
    ASSERT_EQ(entries.size(), WebLogRing::kCapacity);
    EXPECT_EQ(entries.front().message, "message 703");
    EXPECT_EQ(entries.back().message, "message 1202");
    EXPECT_EQ(entries[1].message, "message 704");
    EXPECT_EQ(entries.back().preamble, "pre");
}

bool ring_has(const WebInterfaceThread& thread, const std::string& text) {
    for (const WebLogEntry& entry : thread.logRing().entries())
        if (entry.message == text)
            return true;
    return false;
}

TEST(WebInterfaceThreadTest, WeblogOutputTakesInformationAndMoreSevere) {
    {
        WebInterfaceThread thread(nullptr);
        LOG(logging::kInfo, "for the ring");
        LOG(logging::kError, "error for the ring");
        LOG(1, "too detailed");
        EXPECT_TRUE(ring_has(thread, "for the ring"));
        EXPECT_TRUE(ring_has(thread, "error for the ring"));
        EXPECT_FALSE(ring_has(thread, "too detailed"));
        EXPECT_EQ(thread.logRing().entries().back().verbosity, logging::kError);
    }
    // The output is gone with the thread: logging on does not touch the freed ring.
    LOG(logging::kInfo, "after the thread");
}

TEST(WebInterfaceThreadTest, AddressIsRebuiltOnItsThreadWhileItRuns) {
    LogCapture log;
    WebInterfaceThread thread(nullptr);
    thread.setListenAddress("127.0.0.1", "0");
    EXPECT_TRUE(wait_until([&] { return log.contains("Now listening to 127.0.0.1:0 (tcp)"); }));

    thread.stop();
    thread.join();
    EXPECT_EQ(thread.listener(), nullptr);
    thread.setListenAddress("127.0.0.2", "8082");
    EXPECT_EQ(thread.settings().host, "127.0.0.2");
    EXPECT_EQ(thread.settings().port, "8082");
    EXPECT_FALSE(log.contains("127.0.0.2"));
}

}  // namespace
