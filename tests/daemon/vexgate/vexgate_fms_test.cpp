// The gateway with the FMS reader and with source auto-detection, end to end.
#include "gateway_fixture.h"

namespace {

using namespace gateway_test;

// Runs the real gateway against a simulated serial device, first with the FMS reader configured
// and then with the source left to auto-detection. The device answers or sends records, a UDP
// receiver shows what was forwarded, and the gateway's own output shows the decoded fields.
// Receivers are created before the gateway because their ports go into its configuration. Several
// checks measure time from just before the start, so slow steps added before them would shift the
// limits.
const std::string kPoll = "FMS2,1\r\n";
const std::string kVinRequest =
    "\x02"
    "011312\x03";
const std::string kFms2 = "$FMS2,VIN42,AB12,2026\r";

// Picks the requests that equal the given frame exactly, with their times, so polls and probes
// seen on the same port can be counted apart.
std::vector<SerialSim::Request> requests_of(const SerialSim& device, const std::string& frame) {
    std::vector<SerialSim::Request> out;
    for (const auto& r : device.requests()) {
        if (r.frame == frame)
            out.push_back(r);
    }
    return out;
}

// Configures both ways a test looks at the gateway: raw records on the UDP port and, through
// logging, decoded fields on its output.
std::string outputs(const Receiver& udp) {
    return "udp_copier = 0,127.0.0.1:" + std::to_string(udp.port()) + "\nlogging = yes\n";
}

TEST_F(Gateway, FmsReaderIsPolledAndEveryRecordDelivered) {
    Receiver udp(Receiver::kUdp);
    Receiver admin(Receiver::kUnix, 0, kAdminSocket);
    // Set before the start so that the very first poll is already answered.
    device.answer(kPoll, kFms2);
    const auto started = SerialSim::clock::now();
    auto gateway = start("source = squarell," + device.slave_path() +
                         ",115200\nmessages = VIN:1\nnmea = CAN,%attr=%value\n" + outputs(udp));
    ASSERT_TRUE(device.wait_raw());
    ASSERT_TRUE(device.send("$FMS1,12345,,678\r\n$FMS4,9,,1\r"));
    ASSERT_TRUE(wait_until([&] { return requests_of(device, kPoll).size() >= 2; }, 8s));
    const auto polls = requests_of(device, kPoll);
    // The first poll comes soon after the start and the next about five seconds later. The limits
    // leave half a second on either side of that interval.
    EXPECT_LT(polls[0].at - started, 2500ms);
    EXPECT_GT(polls[1].at - polls[0].at, 4500ms);
    EXPECT_LT(polls[1].at - polls[0].at, 5500ms);

    // Raw records alone reach the copier, one datagram each and unchanged.
    ASSERT_TRUE(wait_until([&] { return udp.chunks().size() >= 4; }));
    // Two records sent unasked and one answer for each of the two polls. The line feed after the
    // first record does not reach the copier.
    const auto chunks = udp.chunks();
    EXPECT_EQ(chunks[0].bytes, "$FMS1,12345,,678\r");
    EXPECT_EQ(chunks[1].bytes, "$FMS4,9,,1\r");
    EXPECT_EQ(chunks[2].bytes, kFms2);
    EXPECT_EQ(chunks[3].bytes, kFms2);
    for (const char* line :
         {"): mileage: 12345\n", "): engine-hours: 678\n", "): driveduration: 9\n", "): idle: 1\n",
          "): vin: VIN42\n", "): vrn: AB12\n", "): year: 2026\n"})
        EXPECT_TRUE(gateway->wait_for(line)) << line;
    ASSERT_TRUE(wait_until([&] { return !admin.chunks().empty(); }));
    // Just the attribute listed under messages goes to the admin service, although mileage and the
    // other fields were decoded too.
    EXPECT_EQ(admin.chunks()[0].bytes, "gptxt CAN,vin=VIN42");
    gateway->signal(SIGHUP);
    EXPECT_EQ(gateway->exit_status(), 0);
}

TEST_F(Gateway, HostileFmsReader) {
    Receiver udp(Receiver::kUdp);
    auto gateway = start("source = squarell," + device.slave_path() + ",9600\n" + outputs(udp));
    ASSERT_TRUE(device.wait_raw());
    std::string noise(1024 * 1024, '\0');
    // 167 is odd, so each run of 256 bytes holds every byte value once, including '$' and the
    // carriage return. The noise can therefore form short records of its own.
    for (size_t i = 0; i < noise.size(); ++i)
        noise[i] = static_cast<char>((i * 167) % 256);
    std::string endless_lines(1024 * 1024, '\n');
    // A record start with a megabyte behind it and no end.
    std::string endless_record = "$FMS1," + std::string(1024 * 1024, '1');
    std::string overlong;
    for (int i = 0; i < 200; ++i)
        overlong += "$FMS1," + std::string(1000, '2') + "\r";
    // Sends every flood and then a small valid record. The wait looks at the last datagram only,
    // since the floods may have produced datagrams too. The number in the marker differs per
    // round, so the marker of round 1 cannot satisfy round 2.
    auto round = [&](int n) {
        for (const std::string* flood : {&noise, &endless_lines, &endless_record, &overlong})
            ASSERT_TRUE(device.send(*flood, 60s));
        const std::string marker = "$FMS1," + std::to_string(n) + "\r";
        ASSERT_TRUE(device.send(marker));
        ASSERT_TRUE(wait_until(
            [&] { return !udp.chunks().empty() && udp.chunks().back().bytes == marker; }, 30s));
    };
    round(1);
    // Taken after a full round, when buffers have already grown to their working size. The second
    // round then shows growth that would go on with the input.
    const long resident_after_first = resident_kib(gateway->pid());
    round(2);
    EXPECT_LT(resident_kib(gateway->pid()) - resident_after_first, 1024);
    // Once per round: no good record lies between the endless record and the 200 overlong ones, so
    // they share one episode, which the marker ends.
    EXPECT_EQ(gateway->count("Dropping FMS record over 400 bytes"), 2u);
    EXPECT_LE(gateway->count("Discarding serial data without record start"), 4u);
    EXPECT_LT(gateway->output().size(), 4000u) << gateway->output();
    gateway->signal(SIGHUP);
    EXPECT_EQ(gateway->exit_status(), 0);
}

TEST_F(Gateway, DetectsAnFmsReaderThatOnlyAnswersPolls) {
    Receiver udp(Receiver::kUdp);
    // The device sends nothing unasked, so detection can succeed only through the gateway's own
    // FMS poll.
    device.answer(kPoll, kFms2);
    const auto started = SerialSim::clock::now();
    auto gateway = start("source = auto," + device.slave_path() + ",9600\n" + outputs(udp));
    // Both probes go out 6 s into the attempt; the answer to the FMS poll decides it.
    ASSERT_TRUE(wait_until([&] { return !udp.chunks().empty(); }, 12s)) << gateway->output();
    EXPECT_EQ(udp.chunks()[0].bytes, kFms2);
    EXPECT_LT(SerialSim::clock::now() - started, 10s);
    const auto vin_probes = requests_of(device, kVinRequest);
    // Exactly one VIN request means that the vehicle-interface candidate probed once and then sent
    // no more.
    ASSERT_EQ(vin_probes.size(), 1u);
    EXPECT_GT(vin_probes[0].at - started, 5500ms);
    // From now on the FMS source polls by itself.
    EXPECT_TRUE(gateway->wait_for("): vin: VIN42\n"));
    gateway->signal(SIGHUP);
    EXPECT_EQ(gateway->exit_status(), 0);
}

TEST_F(Gateway, DetectsAVehicleInterfaceAndDropsTheOtherCandidate) {
    Receiver udp(Receiver::kUdp);
    const auto started = SerialSim::clock::now();
    // The source type "unknown" has to start detection just as "auto" does in the test above.
    auto gateway = start("source = unknown," + device.slave_path() + ",9600\n" + outputs(udp));
    ASSERT_TRUE(device.wait_raw());
    // A device that sends frames on its own is found before any probe goes out.
    ASSERT_TRUE(wait_until(
        [&] {
            // Repeated every 100 ms until a frame is forwarded, so the test does not depend on
            // which frame settles the detection.
            device.send(kSpeed);
            std::this_thread::sleep_for(100ms);
            return !udp.chunks().empty();
        },
        5s));
    EXPECT_LT(SerialSim::clock::now() - started, 3s);
    // Past the time the discarded candidates' probes were due: none of them runs.
    std::this_thread::sleep_for(6500ms);
    // Shows that the chosen source still works after the wait, so the missing probes below are not
    // due to a gateway that has stopped.
    ASSERT_TRUE(device.send(kFuel));
    ASSERT_TRUE(wait_until([&] { return udp.chunks().back().bytes == kFuel; }));
    EXPECT_TRUE(requests_of(device, kPoll).empty());
    EXPECT_TRUE(requests_of(device, kVinRequest).empty());
    gateway->signal(SIGHUP);
    EXPECT_EQ(gateway->exit_status(), 0) << gateway->output();
}

}  // namespace
