// The "canbus" section: keys, value syntax and the configuration dump.
#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>

#include "fd_capture.h"
#include "gatewayconfig.h"
#include "temp_directory.h"

namespace {

// Writes a small configuration file, has gateway_config read it and compares the resulting fields
// or the printed dump. The read() helper puts a foreign section with start = yes ahead of the
// canbus one, so a test that finds start false also shows that other sections are ignored. Each
// test gets its own directory and configuration object.
struct GatewayConfig : ::testing::Test {
    void read(const std::string& canbus) {
        // The stream is a temporary that closes at the end of this statement, so the file is
        // complete before it is read.
        std::ofstream(dir.file("fendrel.conf")) << "[other]\nstart = yes\n[canbus]\n" << canbus;
        config.read_file(dir.file("fendrel.conf"));
    }

    TempDirectory dir;
    vxg::gateway_config config;
};

TEST_F(GatewayConfig, MessagesTakeThePollingValueInForceAtTheirLine) {
    // SPEED comes before the polling line and gets the default -1, RPM gets 5, and FUEL brings its
    // own 30. The empty entry is dropped, and the x after VIN, not being a number, counts as 0.
    read("messages = SPEED\npolling = 5\nmessages = RPM, FUEL:30,, VIN:x\n");
    const std::multimap<int32_t, std::string> expected = {
        {-1, "SPEED"}, {0, "VIN"}, {5, "RPM"}, {30, "FUEL"}};
    EXPECT_EQ(config.messages, expected);
    EXPECT_FALSE(config.start);
}

TEST_F(GatewayConfig, KeysAndTheirValues) {
    // Values set beforehand give way to those of the source line.
    config.device = "/dev/from-option";
    config.rate = 1200;
    read(
        "start = yes\nsource = selvok, /dev/ttyS3, 19200\nnmea = CAN, %attr , %value\n"
        "nmea = broken\nfile_target = a,/tmp/x.log,1000\nfile_target = b,/tmp/x.log,1000,3\n"
        "file_target = c,/tmp/x.log,2000\nfile_target = d\nweb_target = e,f\n"
        "tcp_copier = 0,10.0.0.7:9000,10.0.0.1:0\nudp_copier = 1\nlogging = yes\n");
    EXPECT_TRUE(config.start);
    EXPECT_EQ(config.source_type, "selvok");
    EXPECT_EQ(config.device, "/dev/ttyS3");
    EXPECT_EQ(config.rate, 19200);
    EXPECT_EQ(config.formats, (std::multimap<std::string, std::string>{{"CAN", "%attr,%value"}}));
    // Targets a and c remain, as they differ in size. b repeats a's path and size and is ignored,
    // so its 3 does not replace a's default of 0; d has no path, and web_target adds nothing.
    ASSERT_EQ(config.targets.size(), 2u);
    EXPECT_EQ(config.targets.begin()->second.first, "0");
    ASSERT_EQ(config.copiers.size(), 1u);
    EXPECT_EQ(config.copiers.begin()->first.second, "tcp");
    EXPECT_EQ(config.copiers.begin()->second.second, "10.0.0.1:0");
    EXPECT_TRUE(config.logging);
}

TEST_F(GatewayConfig, Dump) {
    config.program_name = "vexgate";
    read(
        "source = auto,/dev/ttyS1,4800\nmessages = SPEED:5\nnmea = CAN,%attr,%value\n"
        "udp_copier = 1,10.0.0.5:13179\ntcp_copier = 0,10.0.0.6:80,10.0.0.1:7\n"
        "file_target = a,/tmp/x.log\n");
    // The dump goes to standard error, so the capture must be in place before the call.
    FdCapture err(STDERR_FILENO);
    config.dump();
    const std::string stars(37, '*');
    EXPECT_EQ(err.text(), stars + "\nvexgate tool config dump\n" + std::string(37, '-') +
                              "\nconfig file: /etc/fendrel.conf\nmyself: vexgate\n"
                              "Source type: auto\nserial port: /dev/ttyS1\nbaud rate: 4800\n"
                              "polling: -1\nstart: 0\nmessages:\n  SPEED -> 5\nformats:\n"
                              "  CAN => %attr,%value\ntargets: \n"
                              "  udp: 0.0.0.0:0<->10.0.0.5:13179\n"
                              "  tcp: 10.0.0.1:7-->10.0.0.6:80\n" +
                              stars + "\n");
}

TEST_F(GatewayConfig, MissingFileIsAnError) {
    EXPECT_THROW(config.read_file(dir.file("absent.conf")), std::runtime_error);
}

}  // namespace
