// Source auto-detection over more than one attempt: a silent device, and one that vanishes in
// the middle of an attempt.
#include "gateway_fixture.h"

namespace {

using namespace gateway_test;

const std::string kUdpCopier = "udp_copier = 0,127.0.0.1:";

TEST_F(Gateway, SilentOrVanishingDeviceIsDetectedOnALaterAttempt) {
    const std::string port = dir.file("ttyVEHICLE");
    fs::create_symlink(device.slave_path(), port);
    Receiver udp(Receiver::kUdp);
    const auto started = SerialSim::clock::now();
    auto gateway =
        start("source = auto," + port + ",9600\n" + kUdpCopier + std::to_string(udp.port()) + "\n");
    ASSERT_TRUE(device.wait_raw());
    // Noise that neither candidate can take for a frame or a record.
    std::string noise(256 * 1024, '\0');
    for (size_t i = 0; i < noise.size(); ++i)
        noise[i] = static_cast<char>(0x04 + (i * 167) % 32);
    ASSERT_TRUE(device.send(noise, 30s));
    device.vanish();
    ASSERT_TRUE(gateway->wait_for("Closing socket, read"));
    ASSERT_TRUE(gateway->wait_for("Reopening " + port + " failed"));
    SerialSim next;
    fs::remove(port);
    fs::create_symlink(next.slave_path(), port);
    ASSERT_TRUE(gateway->wait_for("Reopened " + port, 5s));

    // Silent through this attempt; the next one starts 10 s after it ended.
    std::this_thread::sleep_for(10s - (SerialSim::clock::now() - started) + 11s);
    ASSERT_TRUE(wait_until(
        [&] {
            next.send(kFuel);
            std::this_thread::sleep_for(100ms);
            return !udp.chunks().empty();
        },
        5s));
    EXPECT_GT(SerialSim::clock::now() - started, 20s);
    EXPECT_EQ(gateway->count("Reopening " + port + " failed"), 1u);
    EXPECT_LT(gateway->output().size(), 2000u) << gateway->output();
    gateway->signal(SIGHUP);
    EXPECT_EQ(gateway->exit_status(), 0);
}

}  // namespace
