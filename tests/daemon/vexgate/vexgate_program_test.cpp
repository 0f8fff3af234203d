// The gateway program end to end: outputs, command line, hostile device and peers that go away.
#include "gateway_fixture.h"

namespace {

using namespace gateway_test;

// Runs the gateway as a process between a simulated serial device and real sockets, and judges it
// by what its peers receive, what it prints, its exit status and the files it leaves. One test
// covers normal forwarding, one the command line and start-up errors, one floods with stalled
// receivers, and one the loss and return of device and peers. Tests wait for raw mode on the port
// before they send. The pid file and the admin socket have fixed paths, so gateways of two tests
// cannot run side by side.
TEST_F(Gateway, CarriesFramesToEveryOutput) {
    Receiver udp(Receiver::kUdp);
    Receiver tcp(Receiver::kTcp);
    Receiver admin(Receiver::kUnix, 0, kAdminSocket);
    const std::string log = dir.file("can.log");
    auto gateway = start("source = selvok," + device.slave_path() +
                         ",9600\nmessages = SPEED:2, FUEL\nnmea = CAN,%attr=%value\n"
                         "udp_copier = 0,127.0.0.1:" +
                         std::to_string(udp.port()) +
                         "\ntcp_copier = 0,127.0.0.1:" + std::to_string(tcp.port()) +
                         "\nfile_target = log," + log + ",100,2\nlogging = yes\n");
    ASSERT_TRUE(device.wait_raw());
    ASSERT_TRUE(wait_until([] { return fs::exists(kPidFile); }));
    // The file holds the bare number without a line end, as the comparison is exact.
    EXPECT_EQ(read_file(kPidFile), std::to_string(gateway->pid()));

    std::string sent;
    for (int i = 0; i < 12; ++i) {
        // Alternates 10-byte speed frames with 8-byte fuel frames, so a lost or swapped frame
        // shows up in the comparison.
        const std::string frame = i % 2 ? kFuel : kSpeed;
        ASSERT_TRUE(device.send(frame));
        sent += frame;
        std::this_thread::sleep_for(20ms);
    }
    // One datagram per frame, so the count alone tells when all have arrived. TCP may join or
    // split frames, which is why its bytes are compared as one string.
    ASSERT_TRUE(wait_until([&] { return udp.chunks().size() == 12; }));
    for (size_t i = 0; i < 12; ++i)
        EXPECT_EQ(udp.chunks()[i].bytes, i % 2 ? kFuel : kSpeed);
    ASSERT_TRUE(wait_until([&] { return tcp.all().size() == sent.size(); }));
    EXPECT_EQ(tcp.all(), sent);
    EXPECT_TRUE(gateway->wait_for("): speed: 15.625km/h\n"));
    EXPECT_EQ(gateway->count("LOG ("), 12u);

    // Attributes with an interval go to the admin service every interval seconds.
    ASSERT_TRUE(wait_until([&] { return admin.chunks().size() >= 2; }, 6s));
    const auto commands = admin.chunks();
    // FUEL has no interval and is not sent here, although fuel frames arrived as well.
    EXPECT_EQ(commands[0].bytes, "gptxt CAN,speed=15.625km/h");
    EXPECT_EQ(commands[1].bytes, "gptxt CAN,speed=15.625km/h");
    const auto gap = commands[1].at - commands[0].at;
    EXPECT_GT(gap, 1500ms);
    EXPECT_LT(gap, 3500ms);

    // Requests for SPEED from 1 s after the start, every 2 s; FUEL has no interval.
    const auto requests = device.requests();
    ASSERT_GE(requests.size(), 2u);
    // Checks every request, so a request for FUEL at any moment would fail the test.
    for (const auto& r : requests)
        EXPECT_EQ(r.frame, kSpeedRequest);
    EXPECT_GT(requests[1].at - requests[0].at, 1500ms);
    EXPECT_LT(requests[1].at - requests[0].at, 3000ms);

    // 12 frames of 8 and 10 bytes into files of at most 100 bytes, two rotated ones kept.
    EXPECT_EQ(rotated_count(dir.path()), 0u);
    // Six frames of 10 bytes and six of 8 make 108. The file holds exactly 100 after the eleventh,
    // and the twelfth still goes into it, so a file can end slightly over its limit and no rotated
    // one exists yet.
    EXPECT_EQ(read_file(log), sent);
    for (int i = 0; i < 30; ++i)
        ASSERT_TRUE(device.send(kSpeed));
    ASSERT_TRUE(wait_until([&] { return udp.chunks().size() == 42; }));
    EXPECT_EQ(rotated_count(dir.path()), 2u);
    const std::string kept = log_contents(dir.path(), log);
    EXPECT_LT(kept.size(), 42u * kSpeed.size());
    std::string expected_tail;
    for (int i = 0; i < 30; ++i)
        expected_tail += kSpeed;
    // Whatever is left must be the unbroken end of the stream. If 300 of the 408 bytes were kept,
    // they would have to equal the stream from offset 108 on.
    EXPECT_EQ(kept,
              (sent + expected_tail).substr(sent.size() + expected_tail.size() - kept.size()));

    // SIGHUP is the orderly way to stop: status 0 and the pid file removed. SIGTERM, used in the
    // next test, gives status 1 and leaves the file.
    gateway->signal(SIGHUP);
    EXPECT_EQ(gateway->exit_status(), 0);
    EXPECT_FALSE(fs::exists(kPidFile));
}

TEST_F(Gateway, CommandLineAndStartUpFailures) {
    const std::string source = "source = selvok," + device.slave_path() + ",9600\n";
    {
        // The dump has to show the port from the configuration file, which wins over the one given
        // with -d.
        auto dump = start(source + "messages = SPEED:5\n", {"-D", "-d", "/dev/other"});
        EXPECT_EQ(dump->exit_status(), 0);
        EXPECT_NE(dump->output().find("vexgate tool config dump\n"), std::string::npos);
        EXPECT_NE(dump->output().find("serial port: " + device.slave_path() + "\n"),
                  std::string::npos);
        EXPECT_NE(dump->output().find("messages:\n  SPEED -> 5\n"), std::string::npos);
    }
    GatewayProcess help({VEXGATE_PROGRAM, "-h"});
    EXPECT_EQ(help.exit_status(), 0);
    EXPECT_EQ(help.output().rfind("Usage: vexgate [-hsDP] {-c config] [-d dev] [-r rate] \n", 0),
              0u);
    GatewayProcess unknown({VEXGATE_PROGRAM, "-x"});
    EXPECT_EQ(unknown.exit_status(), 1);
    GatewayProcess no_file({VEXGATE_PROGRAM, "-c", dir.file("absent.conf")});
    EXPECT_EQ(no_file.exit_status(), 1);
    {
        // A configuration that switches the gateway off counts as success and silences even the
        // dump asked for with -D.
        std::ofstream(dir.file("off.conf")) << "[canbus]\nstart = no\n";
        GatewayProcess off({VEXGATE_PROGRAM, "-D", "-c", dir.file("off.conf")});
        EXPECT_EQ(off.exit_status(), 0);
        EXPECT_EQ(off.output(), "");
    }
    {
        auto bad = start("source = selvok," + dir.file("nodevice") + ",9600\n");
        EXPECT_EQ(bad->exit_status(), 1);
        EXPECT_NE(
            bad->output().find("Source setup failed: Cannot open port " + dir.file("nodevice")),
            std::string::npos);
        // A failed start must not leave a pid file behind.
        EXPECT_FALSE(fs::exists(kPidFile));
    }
    {
        // A pid file of a process that is no gateway (pid 1 here) is stale.
        std::ofstream(kPidFile) << 1;
        Receiver udp(Receiver::kUdp);
        Receiver tcp(Receiver::kTcp);
        // With -P the gateway sends its built-in test frame to every output and exits by itself,
        // so no signal is needed and nothing has to come from the device.
        auto once =
            start(source + "logging = yes\nudp_copier = 0,127.0.0.1:" + std::to_string(udp.port()) +
                      "\ntcp_copier = 0,127.0.0.1:" + std::to_string(tcp.port()) + "\n",
                  {"-P"});
        EXPECT_EQ(once->exit_status(), 0);
        EXPECT_NE(once->output().find("): time: 08:00:18\n"), std::string::npos);
        // The start byte is built apart from the digits, as a hex escape would swallow them. The
        // frame is 17 08 00 12 with check byte 0D, and 0x12 is the 18 in 08:00:18.
        const std::string test_frame = std::string(1, '\x02') + "170800120D\x03";
        EXPECT_TRUE(wait_until([&] { return udp.all() == test_frame; }));
        EXPECT_TRUE(wait_until([&] { return tcp.all() == test_frame; }));
    }
    {
        auto first = start(source);
        ASSERT_TRUE(device.wait_raw());
        // The second gateway may start only once the first has written its own pid; before that it
        // could find no lock to stop it.
        ASSERT_TRUE(
            wait_until([&] { return read_file(kPidFile) == std::to_string(first->pid()); }));
        auto second = start(source);
        EXPECT_EQ(second->exit_status(), 1);
        EXPECT_NE(second->output().find("Lockfile exists (pid = " + std::to_string(first->pid()) +
                                        "), exiting"),
                  std::string::npos);
        first->signal(SIGTERM);
        EXPECT_EQ(first->exit_status(), 1);
        EXPECT_TRUE(fs::exists(kPidFile));
    }
}

TEST_F(Gateway, HostileDeviceAndStalledReceivers) {
    Receiver udp(Receiver::kUdp);
    Receiver stalled(Receiver::kTcpNeverReading);
    // Its socket is bound but never read, and it comes first among the copiers, so the later ones
    // show whether a full peer holds them up.
    Receiver stalled_udp(Receiver::kUdpNeverReading);
    const std::string log = dir.file("can.log");
    auto gateway = start("source = selvok," + device.slave_path() +
                         ",9600\nudp_copier = 0,127.0.0.1:" + std::to_string(stalled_udp.port()) +
                         "\nudp_copier = 0,127.0.0.1:" + std::to_string(udp.port()) +
                         "\ntcp_copier = 0,127.0.0.1:" + std::to_string(stalled.port()) +
                         "\nfile_target = log," + log + ",65536,2\n");
    ASSERT_TRUE(device.wait_raw());

    constexpr size_t kFloodBytes = 2 * 1024 * 1024;
    std::string garbage(kFloodBytes, '\0');
    for (size_t i = 0; i < garbage.size(); ++i)
        garbage[i] = static_cast<char>(0x04 + (i * 131) % 250);  // never STX or ETX
    // One frame start followed by 2 MiB of valid digits and no end byte.
    std::string unended = "\x02" + std::string(kFloodBytes, '7');
    std::string bad;
    // The data byte wraps every 256 frames, so the bad frames differ in content, yet all of them
    // belong to one episode.
    for (int i = 0; i < 2000; ++i)
        bad += SerialSim::bad_check_frame({0x18, static_cast<uint8_t>(i)});
    // Valid frames far faster than the stalled TCP receiver takes them: more than the kernel's
    // buffers on loopback hold (about 3 MiB).
    std::vector<uint8_t> vin(100, 'W');
    // Puts the vin command before the 100 letters. With the check byte that is 102 bytes, or 206
    // on the wire, so 20000 frames come to about 3.9 MiB, more than the kernel buffers hold.
    vin.insert(vin.begin(), 0x13);
    std::string burst;
    for (int i = 0; i < 20000; ++i)
        burst += SerialSim::frame(vin);

    // Each round ends with a frame that every output still gets.
    auto round = [&](uint8_t marker_value) {
        for (const std::string* flood : {&garbage, &unended, &bad, &burst})
            ASSERT_TRUE(device.send(*flood, 60s));
        const std::string marker = SerialSim::frame({0x18, marker_value});
        ASSERT_TRUE(device.send(marker));
        ASSERT_TRUE(wait_until(
            [&] { return !udp.chunks().empty() && udp.chunks().back().bytes == marker; }, 30s));
        const std::string kept = log_contents(dir.path(), log);
        // Only the end of the log is compared, because rotation has dropped most of what came
        // before.
        EXPECT_EQ(kept.substr(kept.size() - marker.size()), marker);
    };
    round(1);
    // The first round brings buffers and the stalled receiver's queue to their full size. Measured
    // before it, that one-time growth would count against the limit.
    const long resident_after_first = resident_kib(gateway->pid());
    round(2);
    // 8 MiB more went through; what the gateway holds must not follow it.
    EXPECT_LT(resident_kib(gateway->pid()) - resident_after_first, 1024);

    // One line per fault and episode: a good frame ends each episode of bad input; the stalled
    // receiver's episode ends only if the kernel took the whole queue between the rounds.
    EXPECT_EQ(gateway->count("Discarding serial data without frame start"), 2u);
    EXPECT_EQ(gateway->count("Dropping frame start without end"), 2u);
    EXPECT_EQ(gateway->count("Parsing serial data failed (CRC failure"), 2u);
    const size_t dropping = gateway->count("receiver is not taking data, dropping frames");
    EXPECT_TRUE(dropping == 1 || dropping == 2) << dropping;
    EXPECT_LT(gateway->output().size(), 2000u) << gateway->output();
    EXPECT_LE(rotated_count(dir.path()), 2u);

    // Idle again: no work left over.
    const long cpu_before = cpu_ticks(gateway->pid());
    std::this_thread::sleep_for(1s);
    // 20 ticks are 0.2 s of processor time at the usual 100 ticks per second. A loop that retries
    // the stalled receivers without pause would use far more in this second.
    EXPECT_LT(cpu_ticks(gateway->pid()) - cpu_before, 20);
    gateway->signal(SIGHUP);
    EXPECT_EQ(gateway->exit_status(), 0);
}

TEST_F(Gateway, DeviceAndPeersThatGoAwayAreReopened) {
    // The port is a link, as a udev rule would make it, so the next device can take its place.
    const std::string port = dir.file("ttyVEHICLE");
    fs::create_symlink(device.slave_path(), port);
    Receiver udp(Receiver::kUdp);
    // Held by pointer so that the receiver can be ended in the middle of the test and created
    // anew.
    auto tcp = std::make_unique<Receiver>(Receiver::kTcp);
    // Kept because the gateway's configuration names this port, and its replacement has to listen
    // on the same one.
    const int tcp_port = tcp->port();
    auto admin = std::make_unique<Receiver>(Receiver::kUnix, 0, kAdminSocket);
    auto gateway =
        start("source = selvok," + port + ",9600\nmessages = FUEL:1\nnmea = CAN,%attr=%value\n" +
              "udp_copier = 0,127.0.0.1:" + std::to_string(udp.port()) +
              "\ntcp_copier = 0,127.0.0.1:" + std::to_string(tcp_port) + "\n");
    ASSERT_TRUE(device.wait_raw());
    ASSERT_TRUE(device.send(kFuel));
    ASSERT_TRUE(wait_until([&] { return tcp->all() == kFuel; }));
    // The admin connection must have worked once before it is broken, since the later message
    // speaks of being connected again.
    ASSERT_TRUE(wait_until([&] { return !admin->chunks().empty(); }));

    device.vanish();
    // The gateway has to notice the loss first; otherwise the processor time measured next would
    // not be that of a gateway without its device.
    ASSERT_TRUE(gateway->wait_for("Closing socket, read"));
    const long cpu_before = cpu_ticks(gateway->pid());
    std::this_thread::sleep_for(1s);
    EXPECT_LT(cpu_ticks(gateway->pid()) - cpu_before, 20);  // no spinning on the dead port
    SerialSim next;
    // Points the same name at the new device. The gateway opens the port by the configured path
    // and so finds the replacement.
    fs::remove(port);
    fs::create_symlink(next.slave_path(), port);
    ASSERT_TRUE(gateway->wait_for("Reopened " + port));
    ASSERT_TRUE(next.wait_raw());

    // The admin service and the TCP receiver restart too.
    admin.reset();
    tcp.reset();
    // Waits until the gateway has reported trouble with the admin service. Were the new listener
    // up earlier, the outage might go unnoticed and the message about connecting again would not
    // appear.
    ASSERT_TRUE(gateway->wait_for("NMEA CAN: ", 5s));
    admin = std::make_unique<Receiver>(Receiver::kUnix, 0, kAdminSocket);
    tcp = std::make_unique<Receiver>(Receiver::kTcp, tcp_port);
    ASSERT_TRUE(gateway->wait_for("NMEA CAN: connected to /var/spool/gpio_admin.sock again", 6s));
    ASSERT_TRUE(wait_until([&] { return !admin->chunks().empty(); }, 5s)) << gateway->output();
    // The new device has sent nothing yet, so this value comes from the frame of the first one.
    // The last known attribute outlives both the change of device and the admin outage.
    EXPECT_EQ(admin->chunks().back().bytes, "gptxt CAN,fuel=40L");

    // A value other than the earlier 40 litres, so this frame cannot be mistaken for one sent
    // before the restarts.
    const std::string fuel = SerialSim::frame({0x18, 41});
    ASSERT_TRUE(wait_until(
        [&] {
            // Sent again and again, as a frame that arrives before the gateway has reconnected to
            // the TCP receiver need not reach it.
            next.send(fuel);
            std::this_thread::sleep_for(200ms);
            return tcp->all().find(fuel) != std::string::npos;
        },
        10s));
    // The UDP receiver ran all the time, and its newest datagram has to come from the new device.
    EXPECT_EQ(udp.chunks().back().bytes, fuel);
    gateway->signal(SIGHUP);
    EXPECT_EQ(gateway->exit_status(), 0);
}

}  // namespace
