// The real gnssflash against the simulated receiver on a pseudo terminal.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "flasher_fixture.h"

using gnsssim::ReceiverSim;
using gnsssim::SimConfig;
using gnsssim::SimReport;
using imagemaker::Bytes;
using imagemaker::ImageSpec;

namespace {

constexpr uint32_t kFlashBase = 0x800000;
constexpr uint32_t kFlashBytes = 0x90000;
constexpr size_t kMaxLogBytes = 64 * 1024;

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

Bytes flashRange(const SimReport& report, uint32_t address, size_t length) {
    const auto from = report.flash.begin() + (address - kFlashBase);
    return Bytes(from, from + length);
}

bool allErased(const SimReport& report, uint32_t from, uint32_t to) {
    return std::all_of(report.flash.begin() + (from - kFlashBase),
                       report.flash.begin() + (to - kFlashBase),
                       [](uint8_t b) { return b == 0xFF; });
}

// The last write is the magic word, after the verification.
void expectMagicWordLast(const SimReport& report, uint32_t base) {
    std::vector<gnsssim::Received> writes;
    size_t verifyAt = 0;
    for (size_t i = 0; i < report.received.size(); ++i) {
        if (report.received[i].key == gnsssim::kWriteKey)
            writes.push_back(report.received[i]);
        if (report.received[i].key == gnsssim::messageKey(0x09, 0x0D))
            verifyAt = i;
    }
    ASSERT_FALSE(writes.empty());
    EXPECT_EQ(writes.back().address, base);
    EXPECT_EQ(writes.back().length, 8u + 4u);
    const auto last = std::find_if(report.received.rbegin(), report.received.rend(),
                                   [](const auto& r) { return r.key == gnsssim::kWriteKey; });
    EXPECT_GT(static_cast<size_t>(report.received.rend() - last - 1), verifyAt);
    for (size_t i = 0; i + 1 < writes.size(); ++i)
        EXPECT_NE(writes[i].address, base) << "magic word written before the end";
}

// What every good update shows at the receiver.
void expectCleanFlashing(const SimReport& report, unsigned maxErasesPending = 2) {
    EXPECT_EQ(report.badChecksums, 0u);
    EXPECT_EQ(report.writesToUnerased, 0u);
    EXPECT_EQ(report.misalignedErases, 0u);
    EXPECT_LE(report.maxErasesPending, maxErasesPending);
}

std::vector<std::string> flashArguments(const ReceiverSim& sim, const FlasherFixture& fixture,
                                        std::vector<std::string> extra) {
    std::vector<std::string> words{"-p", sim.devicePath(), "-f", fixture.flashDefinition()};
    words.insert(words.end(), extra.begin(), extra.end());
    return words;
}

}  // namespace

TEST(GnssFlash, UpdateWritesTheImageAndTheMagicWordLast) {
    FlasherFixture fixture;
    const Bytes image = imagemaker::makeImage(ImageSpec{});
    const std::string path = fixture.writeImage("fw.bin", image);
    ReceiverSim sim(SimConfig{});
    const FlasherRun run = fixture.run(flashArguments(sim, fixture, {"-v", "2", path}));
    const SimReport report = sim.finish();

    EXPECT_EQ(run.exitStatus, 0) << run.out << run.err;
    EXPECT_TRUE(contains(run.out, "Firmware Update SUCCESS")) << run.out;
    EXPECT_TRUE(contains(run.out, "max retries: e:")) << "verbosity 2 shows the packet map";
    EXPECT_EQ(flashRange(report, kFlashBase, image.size()), image);
    EXPECT_TRUE(allErased(report, kFlashBase + static_cast<uint32_t>(image.size()),
                          kFlashBase + kFlashBytes))
        << "erase all clears the flash behind the image";
    expectMagicWordLast(report, kFlashBase);
    expectCleanFlashing(report);
    EXPECT_EQ(report.maxErasesPending, 2u) << "two erases overlap";
    EXPECT_EQ(report.uartRates.back(), 230400u);
    for (const auto& r : report.received) {
        if (r.key == gnsssim::kWriteKey) {
            EXPECT_EQ(r.lineRate, 230400u) << "writes go at the update rate";
        }
    }
    EXPECT_EQ(report.reboots, 1u);
}

struct GoodCase {
    const char* name;
    std::function<void(SimConfig&)> receiver;
    std::vector<std::string> options;
    ImageSpec image;
    std::function<void(const SimReport&, const FlasherRun&)> check;
    // A late reply taken for the answer to its resend leaves the receiver one erase more to do.
    unsigned maxErasesPending = 2;
    friend void PrintTo(const GoodCase& c, std::ostream* os) { *os << c.name; }
};

class GnssFlashGood : public testing::TestWithParam<GoodCase> {};

TEST_P(GnssFlashGood, Succeeds) {
    const GoodCase& c = GetParam();
    FlasherFixture fixture;
    const Bytes image = imagemaker::makeImage(c.image);
    std::vector<std::string> options = c.options;
    options.push_back(fixture.writeImage("fw.bin", image));
    SimConfig config;
    if (c.receiver)
        c.receiver(config);
    ReceiverSim sim(config);
    const FlasherRun run = fixture.run(flashArguments(sim, fixture, options));
    const SimReport report = sim.finish();

    EXPECT_EQ(run.exitStatus, 0) << run.out << run.err;
    EXPECT_TRUE(contains(run.out, "Firmware Update SUCCESS")) << run.out;
    EXPECT_EQ(flashRange(report, c.image.base, image.size()), image);
    expectMagicWordLast(report, c.image.base);
    expectCleanFlashing(report, c.maxErasesPending);
    EXPECT_FALSE(contains(run.out, "max retries:")) << "no packet map below verbosity 2";
    if (c.check)
        c.check(report, run);
}

const GoodCase kGoodCases[] = {
    {"AutoBaud",
     [](SimConfig& s) { s.uartRate = 57600; },
     {"-a", "1", "-v", "1"},
     {},
     [](const SimReport&, const FlasherRun& run) {
         EXPECT_TRUE(contains(run.out, "Detected Baudrate is 57600")) << run.out;
     }},
    {"LoaderStartWithoutSafeboot",
     nullptr,
     {"-s", "0", "-v", "1"},
     {},
     [](const SimReport& report, const FlasherRun&) {
         EXPECT_EQ(std::count_if(report.received.begin(), report.received.end(),
                                 [](const auto& r) {
                                     return r.key == gnsssim::messageKey(0x09, 0x07) &&
                                            r.length == 0;
                                 }),
                   0);
     }},
    {"Usb",
     [](SimConfig& s) { s.usb = true; },
     {"-v", "1"},
     {},
     [](const SimReport& report, const FlasherRun& run) {
         EXPECT_TRUE(contains(run.out, "Connected port is: USB")) << run.out;
         EXPECT_TRUE(contains(run.out, "Switching baudrate")) << "reopened after safeboot";
         auto poll = std::find_if(report.received.begin(), report.received.end(), [](auto& r) {
             return r.key == gnsssim::kPortKey && r.length == 0;
         });
         ASSERT_NE(poll, report.received.end());
         EXPECT_TRUE(std::none_of(poll, report.received.end(), [](auto& r) {
             return r.key == gnsssim::kPortKey && r.length == 20;
         })) << "no port configuration over USB";
     }},
    {"OnlyTheImageRegion",
     nullptr,
     {"-e", "0"},
     {},
     [](const SimReport& report, const FlasherRun&) {
         EXPECT_EQ(report.flash.back(), 0x5A) << "sectors behind the image are kept";
     }},
    {"ImageOffsetWithEraseAll",
     nullptr,
     {},
     ImageSpec{.base = 0x810000},
     [](const SimReport& report, const FlasherRun&) {
         EXPECT_EQ(report.flash.front(), 0x5A) << "the flash before the image is kept";
         EXPECT_TRUE(allErased(report, 0x810000 + 6000, kFlashBase + kFlashBytes));
     }},
    {"BaseInsideASector",
     nullptr,
     {"-e", "0"},
     ImageSpec{.base = 0x801200, .size = 9000},
     [](const SimReport& report, const FlasherRun&) {
         EXPECT_TRUE(std::any_of(report.received.begin(), report.received.end(), [](auto& r) {
             return r.key == gnsssim::kEraseKey && r.address == 0x801000;
         })) << "the sector holding the base is erased from its start";
     }},
    {"HostileButAnswering",
     [](SimConfig& s) {
         s.garbage = true;
         s.foreignReplies = true;
         s.repeatReplies = 3;
     },
     {},
     {},
     [](const SimReport&, const FlasherRun& run) {
         EXPECT_LT(run.out.size() + run.err.size(), kMaxLogBytes);
     }},
    {"UnterminatedVersionText",
     [](SimConfig& s) { s.unterminatedVersion = true; },
     {"-v", "1"},
     {},
     [](const SimReport&, const FlasherRun& run) {
         EXPECT_TRUE(contains(run.out, "running SW '" + std::string(40, 'A') + "'")) << run.out;
     }},
    // The first erase reply comes after its time-out while other sectors are still erasing.
    {"LateDuplicateEraseReply",
     [](SimConfig& s) {
         s.eraseMs = 400;
         s.lateEraseReplyMs = 3200;
     },
     {},
     {},
     [](const SimReport& report, const FlasherRun&) {
         EXPECT_GE(std::count_if(report.received.begin(), report.received.end(),
                                 [](auto& r) { return r.key == gnsssim::kEraseKey; }),
                   25);
     },
     3},
    {"ThousandByteImage",
     nullptr,
     {},
     ImageSpec{.size = 1000},
     [](const SimReport& report, const FlasherRun&) {
         std::vector<std::pair<uint32_t, uint32_t>> writes;
         for (const auto& r : report.received) {
             if (r.key == gnsssim::kWriteKey)
                 writes.emplace_back(r.address, r.second);
         }
         const std::vector<std::pair<uint32_t, uint32_t>> expected{
             {kFlashBase + 4, 508}, {kFlashBase + 512, 488}, {kFlashBase, 4}};
         EXPECT_EQ(writes, expected);
     }},
    {"RefusedEraseIsRetried",
     [](SimConfig& s) {
         s.refuseEraseAddress = 0x801000;
         s.refuseEraseTimes = 2;
     },
     {},
     {},
     nullptr},
    {"DroppedRepliesAreRetried",
     [](SimConfig& s) {
         s.dropFirst[gnsssim::kIdentifyKey] = 2;
         s.dropFirst[gnsssim::kWriteKey] = 1;
         s.dropFirst[gnsssim::kVersionKey] = 1;
     },
     {},
     {},
     nullptr},
};

INSTANTIATE_TEST_SUITE_P(Receivers, GnssFlashGood, testing::ValuesIn(kGoodCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct BadCase {
    const char* name;
    std::function<void(SimConfig&)> receiver;
    std::vector<std::string> options;
    ImageSpec image;
    const char* error;
    std::function<void(const FlasherRun&)> check;
    friend void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }
};

class GnssFlashBad : public testing::TestWithParam<BadCase> {};

TEST_P(GnssFlashBad, FailsWithinItsTimeOut) {
    const BadCase& c = GetParam();
    FlasherFixture fixture;
    std::vector<std::string> options = c.options;
    options.push_back(fixture.writeImage("fw.bin", imagemaker::makeImage(c.image)));
    SimConfig config;
    if (c.receiver)
        c.receiver(config);
    ReceiverSim sim(config);
    const FlasherRun run = fixture.run(flashArguments(sim, fixture, options));
    const SimReport report = sim.finish();

    EXPECT_EQ(run.exitStatus, 1) << run.out << run.err;
    EXPECT_TRUE(contains(run.out, "Firmware Update FAILED")) << run.out;
    EXPECT_TRUE(contains(run.err, c.error)) << run.err;
    EXPECT_TRUE(contains(run.err, "Update core aborted.")) << run.err;
    EXPECT_LT(run.out.size() + run.err.size(), kMaxLogBytes);
    EXPECT_EQ(report.writesToUnerased, 0u);
    if (c.check)
        c.check(run);
}

const BadCase kBadCases[] = {
    {"RefusedWrite",
     [](SimConfig& s) { s.refuseWriteAddress = 0x800200; },
     {},
     {},
     "Defect flash (write failed) in range 0x00800200:0x00800400"},
    {"EraseRefusedEveryTime",
     [](SimConfig& s) {
         s.refuseEraseAddress = 0x800000;
         s.refuseEraseTimes = 100;
     },
     {},
     {},
     "Erase retries for sector 0 exceeded."},
    {"LoaderStartRefused",
     [](SimConfig& s) { s.nakLoaderStart = true; },
     {"-s", "0"},
     {},
     "Update core aborted."},
    {"Silent",
     [](SimConfig& s) { s.silent = true; },
     {},
     {},
     "Update core aborted.",
     [](const FlasherRun& run) {
         size_t polls = 0;
         for (size_t at = 0;
              (at = run.out.find("Getting Firmware version", at)) != std::string::npos; ++at)
             ++polls;
         EXPECT_EQ(polls, 4u);
     }},
    {"FloodOfOtherMessages",
     [](SimConfig& s) {
         s.silent = true;
         s.flood = true;
     },
     {},
     {},
     "Update core aborted."},
    {"ReceiverStopsReading",
     [](SimConfig& s) { s.stopReadingAfterWrites = 2; },
     {},
     ImageSpec{.size = 200000},
     "can not write all data"},
    {"WrongRom",
     nullptr,
     {},
     ImageSpec{.romInfo = 3u << 24},
     "ROM04-Hardware incompatible Firmware (ROM03)"},
    {"UnsupportedByMultiRom",
     nullptr,
     {},
     ImageSpec{.romInfo = 0, .multiRomMask = 0x08},
     "ROM04-Hardware not supported by this MultiROM binary"},
    {"UnknownFlashChip",
     [](SimConfig& s) { s.deviceId = 0x1234; },
     {},
     {},
     "No flash organisation information available."},
    {"ImageLargerThanFlash",
     nullptr,
     {},
     ImageSpec{.base = 0x880000, .size = 0x20000},
     "Flash too small for image."},
};

INSTANTIATE_TEST_SUITE_P(Receivers, GnssFlashBad, testing::ValuesIn(kBadCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(GnssFlash, CheckUpdateLeavesIdenticalFirmwareAlone) {
    FlasherFixture fixture;
    const Bytes image = imagemaker::makeImage(ImageSpec{});
    ReceiverSim sim(SimConfig{});
    sim.preload(kFlashBase, image);
    const FlasherRun run =
        fixture.run(flashArguments(sim, fixture, {"-U", "1", fixture.writeImage("fw.bin", image)}));
    const SimReport report = sim.finish();

    EXPECT_EQ(run.exitStatus, 0) << run.out << run.err;
    EXPECT_TRUE(contains(run.out, "Versions identical, no update needed")) << run.out;
    EXPECT_TRUE(contains(run.out, "Firmware Update SUCCESS"));
    EXPECT_TRUE(std::none_of(report.received.begin(), report.received.end(), [](auto& r) {
        return r.key == gnsssim::kEraseKey || r.key == gnsssim::kWriteKey;
    }));
    EXPECT_EQ(report.reboots, 0u);
}

TEST(GnssFlash, EraseOnlyRetriesARefusedSectorAndLeavesNothingBehind) {
    FlasherFixture fixture;
    SimConfig config;
    config.refuseEraseAddress = 0x810000;
    config.refuseEraseTimes = 1;
    ReceiverSim sim(config);
    const FlasherRun run = fixture.run(flashArguments(sim, fixture, {"-v", "1"}));
    const SimReport report = sim.finish();

    EXPECT_EQ(run.exitStatus, 0) << run.out << run.err;
    EXPECT_TRUE(contains(run.out, "Flash Memory Erase SUCCESS")) << run.out;
    EXPECT_TRUE(allErased(report, kFlashBase, kFlashBase + kFlashBytes));
    EXPECT_TRUE(std::none_of(report.received.begin(), report.received.end(),
                             [](auto& r) { return r.key == gnsssim::kWriteKey; }));
    const auto verify = std::find_if(report.received.begin(), report.received.end(), [](auto& r) {
        return r.key == gnsssim::messageKey(0x09, 0x0D);
    });
    ASSERT_NE(verify, report.received.end());
    EXPECT_EQ(verify->address, kFlashBase + 4);
    EXPECT_EQ(verify->second, kFlashBytes - 4) << "the check covers the whole erased flash";
}

TEST(GnssFlash, BadCommandLinesPrintTheUsage) {
    FlasherFixture fixture;
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{}, {"-x"}, {"--help"}, {"-h"}}) {
        const FlasherRun run = fixture.run(words);
        EXPECT_EQ(run.exitStatus, 1);
        EXPECT_TRUE(contains(run.out, "options:")) << run.out;
        EXPECT_FALSE(contains(run.out, "CMD line arguments"));
    }
    EXPECT_TRUE(contains(fixture.run({"-x"}).out, "Unknown Argument: -x"));
}

TEST(GnssFlash, PortThatCannotBeOpenedFails) {
    FlasherFixture fixture;
    const std::string image = fixture.writeImage("fw.bin", imagemaker::makeImage(ImageSpec{}));
    const FlasherRun run = fixture.run({"-p", "/nonexistent/tty", image});
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_TRUE(contains(run.err, "Could not open communications port.")) << run.err;
    EXPECT_TRUE(contains(run.out, "Firmware Update FAILED"));
}

TEST(GnssFlash, SecondImageFollowsAtTheUpdateRate) {
    FlasherFixture fixture;
    const Bytes first = imagemaker::makeImage(ImageSpec{});
    const Bytes second =
        imagemaker::makeImage(ImageSpec{.base = 0x880000, .size = 2000, .seed = 2});
    ReceiverSim sim(SimConfig{});
    const FlasherRun run = fixture.run(flashArguments(
        sim, fixture,
        {fixture.writeImage("fw.bin", first), fixture.writeImage("safe.bin", second)}));
    const SimReport report = sim.finish();

    EXPECT_EQ(run.exitStatus, 0) << run.out << run.err;
    EXPECT_TRUE(contains(run.out, "File2: ")) << run.out;
    EXPECT_EQ(flashRange(report, kFlashBase, first.size()), first);
    EXPECT_EQ(flashRange(report, 0x880000, second.size()), second);
    expectCleanFlashing(report);
    EXPECT_EQ(std::count_if(report.received.begin(), report.received.end(),
                            [](auto& r) {
                                return r.key == gnsssim::messageKey(0x09, 0x07) && r.length == 1;
                            }),
              1)
        << "the second image starts the loader, no safeboot";
    EXPECT_EQ(report.reboots, 2u);
}
