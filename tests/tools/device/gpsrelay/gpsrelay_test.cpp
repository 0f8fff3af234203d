// gpsrelay against the loopback GPRS gateway.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "gprsgateway.h"
#include "tool_run.h"
#include "wait_until.h"

namespace {

// Has no line end, so that the tests can add "\n" or "\r\n" themselves.
constexpr const char* kWorkedExample =
    "$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W";
// The length is given because the frame contains zero bytes, at which a plain C string would end.
// Two flags enclose 24 bytes; 0A 53 29 87 is the latitude 173222279.
const std::string kWorkedExampleFrame = std::string(
    "\x7E\x00\x18\xF0\x01\x0A\x53\x29\x87\x02\x78\xA1\x20\x0C\x23\x13\x17\x03\x5E\x04\x80\x03\x4C"
    "\x03\x00\x7E",
    26);
const std::string kAccepted = accepting_login_reply("20261221", "170509", "10.1.2.3");

// Points the relay at the port the test gateway listens on. The extra options come last.
std::vector<std::string> relay_command(const GprsGateway& gateway,
                                       std::vector<std::string> extra = {}) {
    std::vector<std::string> words = {GPSRELAY_PATH, "-d", "127.0.0.1", "-p",
                                      std::to_string(gateway.port())};
    words.insert(words.end(), extra.begin(), extra.end());
    return words;
}

// A pipe for standard input that stays open while the test holds its write end.
struct InputPipe {
    // O_CLOEXEC keeps the relay from inheriting the write end; holding it open itself, it would
    // never see the end of its input. EXPECT is used because ASSERT cannot return from a
    // constructor.
    InputPipe() { EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0); }
    ~InputPipe() {
        close(fds[0]);
        closeWriter();
    }
    void write(const std::string& text) {
        EXPECT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    void closeWriter() {
        if (fds[1] >= 0)
            close(fds[1]);
        // Marks the end as closed, so the destructor can call this again without closing a
        // descriptor number that has since been reused.
        fds[1] = -1;
    }
    int fds[2] = {-1, -1};
};

TEST(GpsRelayTest, SendsTheLoginAndTheWorkedExampleByteForByte) {
    GprsGateway gateway({.reply = kAccepted});
    // Speed and course are chosen to encode as 0x7D and 0x7E, so this frame needs both escapes.
    const std::string stuffing = "$GPRMC,000000,A,0000.000,N,00000.000,E,002.43,012.6,010100,,";
    const ToolResult result =
        run_tool(relay_command(gateway, {"-t", "5551234", "-s", "9876", "-u", "fleet"}),
                 {.input = std::string(kWorkedExample) + "\r\n$GPGGA,ignored\n" + stuffing + "\n"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(gateway.login(), "LOGIN: Q-BAY/5551234:9876@fleet");
    // 28 bytes, two more than the worked example, one for each escape.
    const std::string stuffedFrame = std::string(
        "\x7E\x00\x18\xF0\x01\0\0\0\0\0\0\0\0\0\0\0\x01\x01\0\0\x7D\x5D\0\x7D\x5E\x03\0\x7E", 28);
    // Two frames for three sentences: the $GPGGA line between them sends nothing, and the carriage
    // return after the first does no harm.
    EXPECT_EQ(gateway.stream(2), kWorkedExampleFrame + stuffedFrame);
    EXPECT_NE(result.out.find("Sending login request\n"), std::string::npos);
    EXPECT_NE(result.out.find("** Sending: lat = 173222279, lon = 41460000, date = 94-03-23 "
                              "12:35:19, speed = 1152, dir = 844\n"),
              std::string::npos)
        << result.out;
}

TEST(GpsRelayTest, PrintsAnAcceptedLoginAndGoesOn) {
    GprsGateway gateway({.reply = kAccepted});
    InputPipe input;
    ToolProcess relay(relay_command(gateway), {.inputFd = input.fds[0]});
    // The open pipe keeps the relay running while it waits for the reply. Sending the position
    // after the reply has been printed shows that the relay goes on once it has logged in.
    EXPECT_TRUE(wait_until([&] { return relay.output().find("addr") != std::string::npos; },
                           std::chrono::seconds(10)));
    input.write(std::string(kWorkedExample) + "\n");
    EXPECT_EQ(gateway.stream(1), kWorkedExampleFrame);
    // Ends the relay's input, which is what makes it exit; finish() relies on that.
    input.closeWriter();
    const ToolResult result = relay.finish();
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_NE(result.out.find("Checking login reply\nLogin reply date: Mon Dec 21 17:05:09 2026\n"
                              "Login reply addr: 10.1.2.3\n"),
              std::string::npos)
        << result.out;
}

TEST(GpsRelayTest, OutOfRangeLoginDateIsNormalised) {
    // The 150 flag bytes after the reply check that surplus data from the gateway does not disturb
    // the login.
    GprsGateway gateway({.reply = accepting_login_reply("99999999", "999999", "10.1.2.3") +
                                  std::string(150, '\x7E')});
    InputPipe input;
    ToolProcess relay(relay_command(gateway), {.inputFd = input.fds[0]});
    EXPECT_TRUE(wait_until([&] { return relay.output().find("addr") != std::string::npos; },
                           std::chrono::seconds(10)));
    input.closeWriter();
    const ToolResult result = relay.finish();
    EXPECT_EQ(result.exitCode, 0);
    // Month 99 of 9999 is March 10007, and day 99 counted from there is June 7. 99:99:99 adds four
    // days and 04:40:39, which gives June 11.
    EXPECT_NE(result.out.find("Login reply date: Mon Jun 11 04:40:39 10007\n"), std::string::npos)
        << result.out;
}

TEST(GpsRelayTest, RefusedOrShortLoginRepliesEndWith1) {
    // The first reply starts like an accepted one but is too short; the second is longer and
    // states a failure.
    for (const std::string& reply :
         {std::string("login ok12"), std::string("login failed, unknown unit!!")}) {
        GprsGateway gateway({.reply = reply});
        // Stays open during the run, so the relay must end because of the reply and not because
        // its input ran out.
        InputPipe input;
        const ToolResult result = run_tool(relay_command(gateway), {.inputFd = input.fds[0]});
        EXPECT_EQ(result.exitCode, 1) << reply;
        EXPECT_NE(result.out.find("Login failed: " + reply + "\nLogin reply: failure\n"),
                  std::string::npos)
            << result.out;
    }
}

TEST(GpsRelayTest, ResendsTheFilesFirstLineEachInterval) {
    TempDirectory dir;
    // A regular file serves as the fifo here. Its second line must not turn up in the stream.
    write_file(dir.file("gprmc"), std::string(kWorkedExample) + "\n$GPRMC,second,line\n");
    GprsGateway gateway({.reply = kAccepted});
    ToolProcess relay(relay_command(gateway, {"-i", "1", "-f" + dir.file("gprmc")}));
    // Two equal frames show that the line is sent again at the one-second interval without new
    // input.
    EXPECT_EQ(gateway.stream(2), kWorkedExampleFrame + kWorkedExampleFrame);
    EXPECT_NE(relay.output().find("Buffer fifo: " + std::string(kWorkedExample) + "\n"),
              std::string::npos);
}

TEST(GpsRelayTest, FailsBeforeTheLoopWith1) {
    GprsGateway gateway({.reply = kAccepted});
    const ToolResult missing =
        run_tool(relay_command(gateway, {"-i", "1", "-f/nonexistent/gprmc.fifo"}));
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_NE(missing.out.find("Error: opening fifo failed\n"), std::string::npos);

    uint16_t unused = 0;
    {
        // This gateway lives just long enough to obtain a port number. When the block ends nothing
        // listens there, so the connection is refused.
        GprsGateway closed({.reply = kAccepted});
        unused = closed.port();
    }
    const ToolResult refused =
        run_tool({GPSRELAY_PATH, "-d", "127.0.0.1", "-p", std::to_string(unused), "-p", "70000"});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_EQ(refused.err, "connect: Connection refused\n");
}

TEST(GpsRelayTest, UsageForHelpAndUnknownOptions) {
    const ToolResult help = run_tool({GPSRELAY_PATH, "-h"});
    EXPECT_EQ(help.exitCode, 0);
    // rfind with position 0 tests for a prefix. The usage text names the program by the path it
    // was started with.
    EXPECT_EQ(help.out.rfind(std::string("Usage: ") + GPSRELAY_PATH +
                                 " [-d target] [-p port] [-t tel] [-u user] [-s pw] [-i int] "
                                 "[-f file]\n\ttarget:\tip address of GPRS gateway\n",
                             0),
              0u);
    EXPECT_EQ(run_tool({GPSRELAY_PATH, "-x"}).exitCode, 1);
    // -d takes an IP address; a host name ends the program with 1.
    EXPECT_EQ(run_tool({GPSRELAY_PATH, "-d", "gateway.example"}).exitCode, 1);
}

// Hostile gateways and input: a flood after the reply, over-long lines. The relay
// keeps going and ends at the end of its input.
TEST(GpsRelayTest, FloodsAndLongLines) {
    // 1 << 20 is 1 MiB sent by the gateway on top of its reply.
    GprsGateway gateway({.reply = kAccepted, .floodBytes = 1 << 20});
    const std::string junk(10000, 'A');
    // The first long line starts like a position and the second does not. The valid sentence comes
    // last, to show that the relay finds the next line start after both.
    const ToolResult result =
        run_tool(relay_command(gateway),
                 {.input = "$GPRMC" + junk + "\n" + junk + "\n" + kWorkedExample + "\n"});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(gateway.stream(1), kWorkedExampleFrame);
    // Well below the 10000 characters of either long line, so neither the input nor the flood may
    // be echoed.
    EXPECT_LT(result.out.size(), 4096u);
}

}  // namespace
