// The base main thread closes control connections that stay idle for over 30 s.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "control_connection.h"
#include "loop_call.h"
#include "process/localconfigserver.h"
#include "process/mainthread.h"

namespace {

TEST(ControlLinkIdleTest, OnlyConnectionsIdleForOverThirtySecondsAreClosed) {
    MainThread main(0, 5);
    std::thread loop([&] { main.run(); });
    uint16_t port = 0;
    // The port is read on the loop thread, which owns the server, and only then can the two
    // connections be opened.
    call_on_loop(main, [&] { port = main.localConfigServer()->localPort(); });
    ControlConnection idle(port);
    ControlConnection active(port);
    for (int i = 0; i < 3; ++i) {
        std::this_thread::sleep_for(std::chrono::seconds(10));
        active.send(R"({"target":"system","action":"x"})"
                    "\n");
        EXPECT_EQ(active.readLine(), R"({"result":"error"})");
    }
    // The requests go out at about 10, 20 and 30 seconds. Two more seconds make 32 for the silent
    // connection, past the limit, but only 2 for the active one, which must still answer.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_TRUE(idle.closedWithoutData());
    active.send(R"({"target":"system","action":"x"})"
                "\n");
    EXPECT_EQ(active.readLine(), R"({"result":"error"})");
    main.stop();
    loop.join();
}

}  // namespace
