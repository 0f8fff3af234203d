// The tesmor program itself in a private network and mount namespace: start-up, the pid file,
// a hostile feed peer, and the end after SIGHUP; its syslog lines are caught at /dev/log.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "nmea_text.h"
#include "private_network.h"
#include "syslog_capture.h"
#include "tcp_peer.h"
#include "temp_directory.h"
#include "tesmor_process.h"
#include "wait_until.h"

namespace {

constexpr uint16_t kFeedPort = 2947;  // inside the test's own namespace
constexpr char kPassword[] = "s3cret-Pw-77";

int connect_feed() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(kFeedPort);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Reads the VmRSS line of the process status: strtol() starts behind the six characters of the
// label, skips the blanks and stops at the unit. The result is -1 if the line is not found, for
// example when the process is gone.
long resident_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmRSS:"))
            return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

// Enters the namespaces before creating the syslog capture, so both the daemon's pid file and its
// log belong to the test. The tests start the daemon themselves and wait for its exit status.
class ProgramTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(enter_private_network());
        syslog_ = std::make_unique<SyslogCapture>();
        ASSERT_TRUE(syslog_->ready());
    }
    std::string write_config(uint16_t server_port) {
        const std::string path = dir_.file("fendrel.conf");
        std::ofstream(path) << "[tesmor]\nlisten = tcp,127.0.0.1:" << kFeedPort
                            << "\ntarget = 127.0.0.1:" << server_port
                            << "\nusername = unit7\npassword = " << kPassword << "\nretry = 1\n";
        return path;
    }

    TempDirectory dir_;
    std::unique_ptr<SyslogCapture> syslog_;
};

}  // namespace

TEST_F(ProgramTest, RunsOnceKeepsServingAHostileFeedAndEndsOnHangup) {
    TcpPeer server;
    const std::string config = write_config(server.port());
    const pid_t daemon = start_tesmor(config);
    ASSERT_TRUE(syslog_->wait_for("TESMOR starting eventloop"));
    // Read after the start-up line was logged, as the file may not exist before. The text must be
    // the bare pid, without a newline.
    std::ifstream pid_in("/run/tesmor.pid");
    std::string pid_text((std::istreambuf_iterator<char>(pid_in)), {});
    EXPECT_EQ(pid_text, std::to_string(daemon));

    // A second start finds the running daemon, logs its pid and ends with status 0, so it does not
    // count as a failure.
    const pid_t second = start_tesmor(config);
    EXPECT_EQ(exit_status(second), 0);
    EXPECT_TRUE(syslog_->wait_for("TESMOR daemon already running with pid " + pid_text));

    // Noise and an endless line from peers that never read, then more peers than it serves.
    const int endless = connect_feed();
    const int noise = connect_feed();
    ASSERT_GE(endless, 0);
    ASSERT_GE(noise, 0);
    // Leaves time for both connections to be taken in before the memory baseline is read.
    usleep(200000);
    const long before = resident_kib(daemon);
    std::string junk(64 * 1024, '\0');
    // The values run from 0 to 250 and include '$' and CR, so this noise can also open and end
    // sentences.
    for (size_t i = 0; i < junk.size(); ++i)
        junk[i] = static_cast<char>(i * 7919 % 251);
    const std::string line_part = "$GPRMC," + std::string(64 * 1024, '9');
    // Each peer sends 400 blocks of 64 KiB, about 25 MiB. Keeping one stream whole would exceed
    // the 16 MiB of growth allowed below.
    for (int i = 0; i < 400; ++i) {
        send(endless, line_part.data(), line_part.size(), MSG_NOSIGNAL);
        send(noise, junk.data(), junk.size(), MSG_NOSIGNAL);
    }
    std::vector<int> crowd;
    // Twelve more connections on top of the two open ones take the daemon past its limit, which
    // the log line confirms.
    for (size_t i = 0; i < 12; ++i)
        crowd.push_back(connect_feed());
    EXPECT_TRUE(syslog_->wait_for("connections open, refusing another"));
    const int good = connect_feed();
    const std::string pair = rmc() + gga();
    send(good, pair.data(), pair.size(), MSG_NOSIGNAL);
    usleep(300000);
    const long after = resident_kib(daemon);
    EXPECT_LT(after - before, 16 * 1024) << before << " -> " << after;
    // Signal 0 delivers nothing and just tests that the process exists.
    EXPECT_EQ(kill(daemon, 0), 0);

    for (const int fd : crowd)
        close(fd);
    close(endless);
    close(noise);
    close(good);
    kill(daemon, SIGHUP);
    EXPECT_EQ(exit_status(daemon), 0);
    EXPECT_TRUE(syslog_->wait_for("TESMOR daemon terminating"));
    // Checked after the exit status was collected, so the daemon has finished its clean-up.
    EXPECT_FALSE(std::ifstream("/run/tesmor.pid").good());
    EXPECT_EQ(syslog_->text().find(kPassword), std::string::npos);
    EXPECT_LT(syslog_->text().size(), 64u * 1024) << "bounded log";
}

TEST_F(ProgramTest, MissingConfigurationFileEndsWithFailureAndReleasesThePidFile) {
    // The file is never written. Status 1 sets this end apart from the 0 of a second start, and no
    // pid file may remain to block a later one.
    const pid_t daemon = start_tesmor(dir_.file("absent.conf"));
    EXPECT_EQ(exit_status(daemon), 1);
    EXPECT_TRUE(syslog_->wait_for("cannot read configuration file"));
    EXPECT_FALSE(std::ifstream("/run/tesmor.pid").good());
}
