/*
 * Tests the ring that keeps recent log messages and the thread that serves the web interface. The
 * ring is first filled by hand, then through LOG while a thread object exists. The socket tests
 * give a listen address with port 0 and wait for the log line that announces the listener before
 * they go on, because the listener may come up after setListenAddress has returned.
 */
#include "web/webinterfacethread.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "base/log.h"
#include "log_capture.h"
#include "wait_until.h"
#include "web/webinterfacelistener.h"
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

    // Numbers 0 to 1202 make 1203 messages. The last 500 of them begin at 1203 - 500 = 703, so the
    // ring has overwritten its oldest entries more than once by then.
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
        // No listen address is set here: constructing the object is enough to have log messages
        // arrive in its ring.
        WebInterfaceThread thread(nullptr);
        LOG(logging::kInfo, "for the ring");
        LOG(logging::kError, "error for the ring");
        LOG(1, "too detailed");
        EXPECT_TRUE(ring_has(thread, "for the ring"));
        EXPECT_TRUE(ring_has(thread, "error for the ring"));
        EXPECT_FALSE(ring_has(thread, "too detailed"));
        // The level 1 message was logged last, so an error entry at the back shows that it was
        // left out and that order was kept.
        EXPECT_EQ(thread.logRing().entries().back().verbosity, logging::kError);
    }
    // The output is gone with the thread: logging on does not touch the freed ring.
    LOG(logging::kInfo, "after the thread");
}

// A peer address longer than IPv4's is logged and the connection served all the same.
TEST(WebInterfaceThreadTest, IPv6PeerIsLoggedAndServed) {
    const int probe = ::socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 loopback{};
    loopback.sin6_family = AF_INET6;
    loopback.sin6_addr = in6addr_loopback;
    // Binding to ::1 is the real check, since a host may create IPv6 sockets without having the
    // loopback address. Port 0 keeps the probe from colliding with a port in use.
    const bool haveIPv6 =
        probe >= 0 && ::bind(probe, reinterpret_cast<sockaddr*>(&loopback), sizeof loopback) == 0;
    if (probe >= 0)
        ::close(probe);
    if (!haveIPv6)
        GTEST_SKIP() << "no IPv6 loopback here";
    LogCapture log;
    WebInterfaceThread thread(nullptr);
    thread.setListenAddress("::1", "0");
    ASSERT_TRUE(wait_until([&] { return log.contains("Now listening to ::1:0"); }));
    // The log shows the port as it was given, 0, so the one the system chose has to come from the
    // listener, which is there once the wait is over.
    loopback.sin6_port = htons(thread.listener()->localPort());
    const int client = ::socket(AF_INET6, SOCK_STREAM, 0);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&loopback), sizeof loopback), 0);
    const char request[] = "GET /nothing-here HTTP/1.0\r\n\r\n";
    ASSERT_EQ(::send(client, request, sizeof request - 1, 0), ssize_t(sizeof request - 1));
    // Zero-filled and received with one byte held back, so the reply stays terminated for
    // std::string.
    char reply[16] = {};
    EXPECT_GT(::recv(client, reply, sizeof reply - 1, 0), 0);
    EXPECT_EQ(std::string(reply).substr(0, 5), "HTTP/") << reply;
    EXPECT_TRUE(wait_until([&] { return log.contains("bad sockaddr length"); }));
    ::close(client);
    thread.stop();
    thread.join();
}

TEST(WebInterfaceThreadTest, AddressIsRebuiltOnItsThreadWhileItRuns) {
    LogCapture log;
    WebInterfaceThread thread(nullptr);
    thread.setListenAddress("127.0.0.1", "0");
    EXPECT_TRUE(wait_until([&] { return log.contains("Now listening to 127.0.0.1:0 (tcp)"); }));

    thread.stop();
    thread.join();
    EXPECT_EQ(thread.listener(), nullptr);
    // With the thread ended, a new address is only stored in the settings; no listener is built
    // and nothing about it is logged.
    thread.setListenAddress("127.0.0.2", "8082");
    EXPECT_EQ(thread.settings().host, "127.0.0.2");
    EXPECT_EQ(thread.settings().port, "8082");
    EXPECT_FALSE(log.contains("127.0.0.2"));
}

}  // namespace
