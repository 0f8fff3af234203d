// Autobaud against a receiver that never answers: every rate of the table, six polls each.
#include <gtest/gtest.h>

#include "flasher_fixture.h"

TEST(GnssFlashSlow, SilentReceiverOnEveryRate) {
    FlasherFixture fixture;
    gnsssim::SimConfig config;
    config.silent = true;
    gnsssim::ReceiverSim sim(config);
    const std::string image = fixture.writeImage("fw.bin", imagemaker::makeImage({}));
    const FlasherRun run = fixture.run(
        {"-p", sim.devicePath(), "-f", fixture.flashDefinition(), "-a", "1", "-v", "1", image});
    sim.finish();

    EXPECT_EQ(run.exitStatus, 1) << run.out << run.err;
    EXPECT_NE(run.err.find("Unable to Communicate on any Baudrate"), std::string::npos) << run.err;
    size_t retries = 0;
    for (size_t at = 0; (at = run.out.find("Retrying with baudrate", at)) != std::string::npos;
         ++at)
        ++retries;
    EXPECT_EQ(retries, 6u) << "every table rate, the start rate too when its turn comes";
    size_t polls = 0;
    for (size_t at = 0; (at = run.out.find("...retrying autobaud", at)) != std::string::npos; ++at)
        ++polls;
    EXPECT_EQ(polls, 7u * 5u) << "six polls on each of the seven rates, five of them retries";
}
