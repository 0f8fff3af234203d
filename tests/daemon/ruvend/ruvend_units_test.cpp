// The battery daemon's modules on their own: potentiometer values, charger attributes and status,
// number reading and the lock file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "fd_capture.h"
#include "ruvend/bbu_config.h"
#include "ruvend/charger.h"
#include "ruvend/iio_pot.h"
#include "ruvend/lock_file.h"

namespace {

namespace fs = std::filesystem;

// Returns an empty string for a missing file too, so a test that needs to tell missing from empty
// checks fs::exists as well.
std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

// Truncates an existing file. The temporary stream is closed at the end of the statement, so the
// text is on file before the next line runs.
void put(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
}

// The directory name depends on the process only, so the tests of one run share it; clearing it
// first keeps leftovers of an aborted test out.
class TempDir : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = ::testing::TempDir() + "ruvend-units-" + std::to_string(getpid());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        // LOG_PERROR copies each syslog message to standard error, which is where
        // GivesUpAfterThreeLoggedAttempts captures and counts them.
        openlog("ruvend-units", LOG_PERROR, LOG_USER);
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string dir_;
};

struct PotCase {
    unsigned millivolts;
    int regulator;
    int comparator;
};

TEST(PotValues, WorkedExamples) {
    // The battery threshold is scale plus hysteresis: 89 + 9 = 98 % of 12000 is 11760. In the same
    // way 100 + 49 = 149 % of 24000 gives 35760. Results may be negative here; limiting them is
    // left to iio_pot::set.
    const PotCase cases[] = {
        {12000, 7200, 6400},  // bbu_voltage 12000 mV on battery
        {10680, 9600, 8100},  // mains: 89 % of 12000
        {11760, 7500, 6700},  // battery threshold: 98 % of 12000
        {24000, 200, 500},     {15000, 4000, 4000},
        {6120, 26100, 17600},   // scale 51: the square root of a negative number counts as 0
        {35760, -1500, -1100},  // scale 100 and hysteresis 49 at 24000 mV: both negative
    };
    for (const PotCase& c : cases) {
        const auto [regulator, comparator] = pot_values(c.millivolts);
        EXPECT_EQ(regulator, c.regulator) << c.millivolts << " mV";
        EXPECT_EQ(comparator, c.comparator) << c.millivolts << " mV";
    }
}

using IioPot = TempDir;

TEST_F(IioPot, WritesTheNearestStepWithinRange) {
    // 129 positions are the raw values 0 to 128 at 78125 milliohms each, so the maximum is 128 *
    // 78.125 = 10000 ohms.
    iio_pot pot(dir_, 1, 129, 78125);
    EXPECT_EQ(pot.attribute(), dir_ + "/out_resistance1_raw");
    EXPECT_EQ(pot.maximum(), 10000u);
    // 39 / 78.125 = 0.499 rounds down to 0 and 40 / 78.125 = 0.512 up to 1. 26100 lies above the
    // maximum and is held at 128, and a negative resistance at 0.
    const struct {
        int ohms;
        const char* raw;
    } cases[] = {{9600, "123"},  {8100, "104"}, {7200, "92"}, {6700, "86"},
                 {26100, "128"}, {-1100, "0"},  {39, "0"},    {40, "1"}};
    for (const auto& c : cases) {
        // Longer than any raw value, so a write that does not truncate the file would leave a
        // visible tail.
        put(pot.attribute(), "stale contents");
        EXPECT_TRUE(pot.set(c.ohms));
        EXPECT_EQ(slurp(pot.attribute()), c.raw) << c.ohms << " ohms";
    }
}

TEST_F(IioPot, GivesUpAfterThreeLoggedAttempts) {
    iio_pot pot(dir_ + "/missing", 0, 129, 78125);
    const FdCapture err(STDERR_FILENO);
    EXPECT_FALSE(pot.set(5000));
    const std::string log = err.text();
    const std::string line = "Failed to open '" + dir_ + "/missing/out_resistance0_raw'";
    int attempts = 0;
    // Continues one character after each match, so every occurrence of the message is counted
    // once.
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1))
        ++attempts;
    EXPECT_EQ(attempts, 3) << log;
}

using Charger = TempDir;

TEST_F(Charger, SetupWritesEveryAttributeAndModes) {
    const char* names[] = {"mode",
                           "battery_regulation_voltage",
                           "charge_current",
                           "charge_termination_enable",
                           "high_impedance_enable",
                           "stat_pin_enable",
                           "termination_current",
                           "weak_battery_voltage"};
    // The attribute files are created empty beforehand, as the daemon expects them to exist.
    for (const char* name : names)
        put(dir_ + "/" + name, "");
    charger_setup(dir_, 4100);
    // Matched to names by index, so both lists must keep the same order. Only 4100 comes from the
    // argument; the others are fixed by charger_setup, which leaves the charger off until
    // charger_on is called.
    const char* values[] = {"off", "4100", "1050", "1", "0", "1", "100", "3400"};
    for (size_t i = 0; i < std::size(names); ++i)
        EXPECT_EQ(slurp(dir_ + "/" + names[i]), values[i]) << names[i];
    charger_on(dir_);
    EXPECT_EQ(slurp(dir_ + "/mode"), "dedicated");
    charger_off(dir_);
    EXPECT_EQ(slurp(dir_ + "/mode"), "off");
}

TEST_F(Charger, StatusFromTheRegistersFile) {
    // 0xcf is 1100 1111 in binary, with bits 5 and 4 clear, so it reads Ready. The long value ends
    // in 0xab, 1010 1011, where they are 10, so it reads Full. With two 0x00 lines the first one
    // decides.
    const struct {
        const char* registers;  // nullptr: no file
        const char* status;
    } cases[] = {
        {"0x00 = 0x00\n", "Ready"},
        {"0x00 = 0x10\n", "Charging"},
        {"0x00 = 0x20\n", "Full"},
        {"0x00 = 0x30\n", "Fault"},
        {"0x00 = 0xcf\n", "Ready"},  // only bits 5 and 4 count
        {"0x00 =  1f\n", "Charging"},
        {"0x00 = 0x123456789ab\n", "Full"},  // longer than 32 bits: the low bits still count
        {"0x01 = 0x30\n0x00 = 0x20\n0x00 = 0x30\n", "Full"},
        {"0x00 = zz\n", "Parsing error"},
        {"0x00 = \n", "Parsing error"},
        {"0x00 0x10\n", "Read error"},
        {"0x01 = 0x10\n", "Read error"},
        {"", "Read error"},
        {nullptr, "Read error"},
    };
    for (const auto& c : cases) {
        // Removed before each case, so that the nullptr case does not find the file of the case
        // before it.
        fs::remove(dir_ + "/registers");
        if (c.registers != nullptr)
            put(dir_ + "/registers", c.registers);
        EXPECT_EQ(charger_status(dir_), c.status) << (c.registers ? c.registers : "no file");
    }
}

TEST(ReadNumber, DecimalWithSaturation) {
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    // Reading stops at the first character that is not a digit, so "12.5" gives 12, but at least
    // one digit must directly follow the optional sign. Values beyond 64 bits stick to the nearest
    // limit and still count as numbers.
    const struct {
        const char* text;
        bool number;
        int64_t value;
    } cases[] = {
        {"15", true, 15},
        {"  -3", true, -3},
        {"+7", true, 7},
        {"12.5", true, 12},
        {"4294980", true, 4294980},
        {"9223372036854775807", true, kMax},
        {"99999999999999999999", true, kMax},
        {"-9223372036854775808", true, kMin},
        {"-99999999999999999999", true, kMin},
        {"x", false, 0},
        {"", false, 0},
        {"-", false, 0},
        {" + 1", false, 0},
    };
    for (const auto& c : cases) {
        int64_t value = 0;
        EXPECT_EQ(read_number(c.text, value), c.number) << c.text;
        if (c.number) {
            EXPECT_EQ(value, c.value) << c.text;
        }
    }
}

using LockFile = TempDir;

TEST_F(LockFile, HeldOnceAndReleased) {
    const std::string path = dir_ + "/ruvend.pid";
    {
        const lock_file held(path);
        EXPECT_EQ(slurp(path), std::to_string(getpid()));
        try {
            // Refused even within the same process, and the failed attempt must leave the first
            // lock's file as it was.
            const lock_file second(path);
            ADD_FAILURE() << "a second lock was taken";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "Lock file '" + path + "' already exists");
        }
        EXPECT_EQ(slurp(path), std::to_string(getpid()));
    }
    EXPECT_FALSE(fs::exists(path));

    // Replaced behind the daemon's back: not the daemon's file any more, so it stays.
    {
        const lock_file held(path);
        // Overwrites the pid while the lock is held; the destructor then has to leave the file
        // alone.
        put(path, "1");
    }
    EXPECT_EQ(slurp(path), "1");
}

TEST_F(LockFile, LivePidRefusesStaleOrGarbageIsOverwritten) {
    const std::string path = dir_ + "/ruvend.pid";
    // The child only waits, which provides a live pid other than the test's own.
    const pid_t child = fork();
    if (child == 0) {
        pause();
        _exit(0);
    }
    put(path, std::to_string(child));
    EXPECT_THROW(lock_file{path}, std::runtime_error);
    EXPECT_EQ(slurp(path), std::to_string(child));
    kill(child, SIGKILL);
    // The child has to be reaped as well as killed, because a zombie keeps its pid and would still
    // look alive to the lock.
    waitpid(child, nullptr, 0);

    for (const std::string& stale :
         {std::to_string(child), std::string("garbage"), std::string("-5"), std::string("")}) {
        put(path, stale);
        {
            const lock_file held(path);
            EXPECT_EQ(slurp(path), std::to_string(getpid())) << "'" << stale << "'";
        }
        EXPECT_FALSE(fs::exists(path));
    }
}

TEST_F(LockFile, UnopenablePathIsAnError) {
    EXPECT_THROW(lock_file{dir_ + "/no/such/dir/ruvend.pid"}, std::runtime_error);
    // A link to a target that does not exist: opening it with plain creation would make a file at
    // the target, and the last check shows that none appears.
    fs::create_symlink(dir_ + "/elsewhere", dir_ + "/link.pid");
    EXPECT_THROW(lock_file{dir_ + "/link.pid"}, std::runtime_error);
    EXPECT_FALSE(fs::exists(dir_ + "/elsewhere"));
}

}  // namespace
