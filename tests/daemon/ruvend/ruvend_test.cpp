// The battery daemon ruvend as a program, against the simulated board of ruvend_rig.h. Needs
// root: the GPIO simulator and the syslog capture live in a private mount namespace.
//
// How a test starts ruvend (see ruvend_rig.h):
// - Test process, as root: construct GpioSim({"bbu_en_cpu", "nopower", "led_power_r"}) first;
//   it moves the process into a private mount namespace with a tmpfs on /dev holding the
//   simulated lines under /dev/gpio. Then bind a datagram socket at /dev/log there to capture
//   the daemon's syslog lines ("<PRI>TIME ruvend[PID]: TEXT").
// - Root directory ROOT (short, e.g. mkdtemp "/tmp/rv-XXXXXX", so that the socket path fits 107
//   bytes), mode 0755, holding:
//     ROOT/etc/fendrel.conf                         "[power]\nbbu_start = yes\n" at least
//     ROOT/etc/scripts.d/                           hooks ruvend.sh, ruvend.d/*.sh (root, 0755)
//     ROOT/var/run/                                 pid file ruvend.pid and admin socket
//     ROOT/dev/ttyS_PIC                             PoE controller: a file or pseudo terminal
//     ROOT/sys/bus/iio/devices/iio:device0/out_resistance0_raw, out_resistance1_raw
//     ROOT/sys/class/power_supply/bq24155-0/mode, battery_regulation_voltage, charge_current,
//         charge_termination_enable, high_impedance_enable, stat_pin_enable,
//         termination_current, weak_battery_voltage, registers ("0x00 = 0x10" reads Charging)
//     ROOT/sys/devices/system/cpu/cpufreq/policy0/scaling_governor
//   The attribute files must exist (the daemon never creates them).
// - Start: ruvend -f -r ROOT (the configuration defaults to ROOT/etc/fendrel.conf, -c names
//   another; -p another pid file). It is ready once ROOT/var/run/ruvend.sock answers
//   "get_state" (one command per connection, e.g. "get_state\n"; the reply "BBU state: ..."
//   ends when the daemon closes the connection). Stop it with SIGTERM: exit status 0, the pid
//   file and the socket are removed.
#include <gtest/gtest.h>

#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "ruvend_rig.h"

namespace {

using namespace ruvend_rig;

// Each test gets a new Rig, and with it a new board, root directory and log. SetUp skips the test
// before a Rig is built when the process is not root or cannot open /dev/fuse for reading and
// writing; the test body then does not run, so the tests use rig_ without checking it.
class Ruvend : public ::testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "the simulated board needs a mount namespace";
        if (access("/dev/fuse", R_OK | W_OK) != 0)
            GTEST_SKIP() << "the simulated board needs /dev/fuse";
        rig_ = std::make_unique<Rig>();
    }
    // Also runs after a skipped SetUp, when rig_ is still empty; reset() on an empty pointer does
    // nothing.
    void TearDown() override { rig_.reset(); }

    // Lines of the hook log.
    Lines hook_lines() {
        // Splits the whole hook log anew at each call, so a polling test sees lines added since
        // its last look. An empty log gives an empty list, so callers check empty() before back().
        Lines lines;
        std::istringstream in(rig_->hooks());
        for (std::string l; std::getline(in, l);)
            lines.push_back(l);
        return lines;
    }
    // The syslog lines among wanted, in the order they came.
    Lines logged_of(const Lines& wanted) {
        // The outer loop walks the log and not the wanted list, and repeats are kept. Comparing
        // the result with the wanted list therefore checks presence, order and that each line came
        // once; comparing it with Lines{} checks that none came.
        Lines found;
        for (const std::string& l : rig_->log().lines())
            if (std::find(wanted.begin(), wanted.end(), l) != wanted.end())
                found.push_back(l);
        return found;
    }

    // A pointer and not a plain member, because construction has to wait for the checks in SetUp
    // and MissingLineEndsStartUp replaces the rig in the middle of its body.
    std::unique_ptr<Rig> rig_;
};

// Uses no fixture, since both options end the program before it needs a board; this test also runs
// without root.
TEST(RuvendOptions, HelpAndUnknownOption) {
    const struct {
        const char* option;
        int status;
    } cases[] = {{"-h", 0}, {"-x", 1}};
    for (const auto& c : cases) {
        // Standard error is dropped, so the usage text can only be matched if it is printed on
        // standard output, for the unknown option as well as for -h.
        const std::string command = std::string(RUVEND_PATH) + " " + c.option + " 2>/dev/null";
        FILE* p = popen(command.c_str(), "r");
        std::string text;
        char buf[512];
        // Reads to the end of the pipe before pclose(), so the program cannot block on a full pipe
        // while the test waits for it to exit.
        for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;)
            text.append(buf, n);
        const int status = pclose(p);
        EXPECT_EQ(WEXITSTATUS(status), c.status) << c.option;
        // rfind with position 0 can only match at the very start, so this is a prefix check:
        // nothing may be printed ahead of the usage line.
        EXPECT_EQ(text.rfind("Usage: ruvend [-dfh] [-c config] [-p pid_file]", 0), 0u) << text;
        EXPECT_NE(text.find("\t-d\t\tDump config and terminate\n"), std::string::npos);
    }
}

TEST_F(Ruvend, DumpShowsTheConfiguration) {
    // The second argument holds the poe switches, which are read apart from the bbu settings. The
    // main governor is not set, so the dump has to show its default, while 15 V has to appear as
    // 15000 mV.
    rig_->config("bbu_start = yes\nbbu_voltage = 15\nbbu_governor = ondemand\n", "poe2 = yes\n");
    const pid_t pid = rig_->start({"-d"});
    EXPECT_EQ(rig_->wait_exit(pid), 0);
    // Compared as a whole with standard error, so any added, missing or reordered dump line fails
    // here. The two paths are the only parts that depend on the test's root directory.
    const std::string wanted =
        "*************************************\n"
        "BBU daemon config dump\n"
        "-------------------------------------\n"
        "Config file:\t" +
        rig_->path("/etc/fendrel.conf") +
        "\n"
        "Lock file:\t" +
        rig_->pid_path() +
        "\n"
        "Myself:\t\truvend\n"
        "-------------------------------------\n"
        "Start:\t\tyes\n"
        "Governor:\tperformance\n"
        "BBU Governor:\tondemand\n"
        "Voltage:\t15000 mV\n"
        "Reg. Voltage:\t4000 mV\n"
        "PoE1:\t\tno\n"
        "PoE2:\t\tyes\n"
        "Disable PoE1:\tyes\n"
        "Disable PoE2:\tyes\n"
        "Voltage Scale:\t89 %\n"
        "Detection Hys.:\t9 %\n"
        "*************************************\n";
    EXPECT_EQ(rig_->err(pid), wanted);
    // The dump touches no output and leaves no pid file.
    EXPECT_EQ(rig_->pot(0), "");
    EXPECT_FALSE(std::filesystem::exists(rig_->pid_path()));

    // Other files named on the command line; a missing configuration leaves the defaults.
    const std::string config = rig_->path("/other.conf"), pid_file = rig_->path("/other.pid");
    // Nothing has created other.conf. The default configuration file still says bbu_start = yes,
    // so the "no" expected below can only come from the built-in defaults and shows that -c really
    // replaced the path.
    const pid_t other = rig_->start({"-d", "-c", config, "-p", pid_file});
    EXPECT_EQ(rig_->wait_exit(other), 0);
    const std::string dump = rig_->err(other);
    EXPECT_NE(dump.find("Config file:\t" + config + "\nLock file:\t" + pid_file + "\n"),
              std::string::npos)
        << dump;
    EXPECT_NE(dump.find("Start:\t\tno\n"), std::string::npos) << dump;
    EXPECT_FALSE(std::filesystem::exists(pid_file));
}

TEST_F(Ruvend, BadValuesAreLoggedAndReplaced) {
    // Two inputs guard against 32-bit truncation. 4294980 V is 4294980000 mV, which modulo 2^32 is
    // 12704 and would pass as in range; 4294971296 modulo 2^32 is 4000, also in range. Both have
    // to be logged with their full value and replaced by the default.
    const struct {
        const char* power;
        const char* switches;
        const char* logged;  // "" when nothing is
        const char* dumped;
    } cases[] = {
        {"bbu_start = YES", "", "", "Start:\t\tyes"},
        {"bbu_start = on", "", "'bbu_start' is neither 'yes' nor 'no' --> Disabled",
         "Start:\t\tno"},
        {"governor = turbo", "", "'turbo' is not a valid governor --> Using default 'performance'",
         "Governor:\tperformance"},
        {"governor = ondemand", "", "", "Governor:\tondemand"},
        {"bbu_governor = Powersave", "",
         "'Powersave' is not a valid BBU governor --> Using default 'powersave'",
         "BBU Governor:\tpowersave"},
        {"bbu_voltage = 15", "", "", "Voltage:\t15000 mV"},
        {"bbu_voltage = 12.5", "", "", "Voltage:\t12000 mV"},
        {"bbu_voltage = 30", "",
         "'30000' is out of range [12000..24000] mV --> Using default voltage: '12000 mV'",
         "Voltage:\t12000 mV"},
        {"bbu_voltage = 4294980", "",
         "'4294980000' is out of range [12000..24000] mV --> Using default voltage: '12000 mV'",
         "Voltage:\t12000 mV"},
        {"bbu_voltage = -15", "",
         "'-15000' is out of range [12000..24000] mV --> Using default voltage: '12000 mV'",
         "Voltage:\t12000 mV"},
        {"bbu_voltage = x", "", "'x' is not a valid number --> Using default voltage: '12000 mV'",
         "Voltage:\t12000 mV"},
        {"bbu_regulation_voltage = 4100", "", "", "Reg. Voltage:\t4100 mV"},
        {"bbu_regulation_voltage = 5000", "",
         "'5000' is out of range [3600..4200] --> Using default voltage: '4000'",
         "Reg. Voltage:\t4000 mV"},
        {"bbu_regulation_voltage = 4294971296", "",
         "'4294971296' is out of range [3600..4200] --> Using default voltage: '4000'",
         "Reg. Voltage:\t4000 mV"},
        {"bbu_regulation_voltage = abc", "",
         "'abc' is not a valid number --> Using default voltage: '4000'", "Reg. Voltage:\t4000 mV"},
        {"bbu_disable_poe1 = no", "", "", "Disable PoE1:\tno"},
        {"bbu_disable_poe3 = no", "",
         "bbu_disable_poe3 index '3' out of range [1..2] --> Ignoring parameter",
         "Disable PoE1:\tyes\nDisable PoE2:\tyes"},
        {"bbu_disable_poeX = no", "",
         "bbu_disable_poeX index 'X' is not a number --> Ignoring parameter",
         "Disable PoE1:\tyes\nDisable PoE2:\tyes"},
        {"bbu_disable_poe2 = off", "",
         "bbu_disable_poe2 value 'off' is neither 'yes' nor 'no' --> Using default (yes)",
         "Disable PoE2:\tyes"},
        {"", "poe1 = Yes", "poe1 value 'Yes' is neither 'yes' nor 'no' --> Using default (no)",
         "PoE1:\t\tno"},
        {"", "poe2 = yes", "", "PoE2:\t\tyes"},
        {"bbu_voltage_scale = 50", "",
         "Voltage scale '50' out of range [51..100] or not a number --> Ignoring parameter",
         "Voltage Scale:\t89 %"},
        {"bbu_voltage_scale = 95", "", "", "Voltage Scale:\t95 %"},
        {"bbu_detection_hysteresis = 50", "",
         "Detection hysteresis '50' out of range [0..49] or not a number --> Ignoring parameter",
         "Detection Hys.:\t9 %"},
        {"bbu_detection_hysteresis = 0", "", "", "Detection Hys.:\t0 %"},
        {"colour = red", "", "", "Start:\t\tno"},
    };
    for (const auto& c : cases) {
        // Rewrites the configuration for each case, so one bad value cannot influence the next and
        // everything not named in the case is at its default.
        rig_->config(std::string(c.power) + "\n", std::string(c.switches) + "\n");
        rig_->log().clear();
        const pid_t pid = rig_->start({"-d"});
        ASSERT_EQ(rig_->wait_exit(pid), 0) << c.power << c.switches;
        // The newlines around the expected text force a whole-line match. Without the leading one,
        // "Voltage:\t12000 mV" could also be found at the end of a "Reg. Voltage:" line.
        EXPECT_NE(rig_->err(pid).find(std::string("\n") + c.dumped + "\n"), std::string::npos)
            << c.power << c.switches << "\n"
            << rig_->err(pid);
        // "Terminated" serves as the end mark of the run: log lines arrive through a socket, so
        // the list is only read once this one is there.
        EXPECT_TRUE(rig_->log().wait_for("Terminated", 5000));
        Lines from_config;
        for (const std::string& l : rig_->log().lines())
            if (l != "Started" && l != "Terminated")
                from_config.push_back(l);
        // An empty logged text stands for no message, so a good value must be accepted silently
        // and a bad one must give exactly one line. Unknown keys such as "colour" belong to the
        // silent cases.
        EXPECT_EQ(from_config, *c.logged ? Lines{c.logged} : Lines{}) << c.power << c.switches;
    }
}

TEST_F(Ruvend, SecondInstanceIsRefused) {
    const pid_t first = rig_->start();
    // The pid file is sure to be in place only once the daemon answers; starting the second
    // instance earlier would be a race for the lock.
    ASSERT_TRUE(rig_->ready());
    const std::string pid_text = std::to_string(first);
    EXPECT_EQ(slurp(rig_->pid_path()), pid_text);
    // The dump option is tried too: -d takes the lock like a normal start and is refused while
    // another instance holds it.
    for (const Lines& options : {Lines{}, Lines{"-d"}}) {
        rig_->log().clear();
        const pid_t second = rig_->start(options);
        EXPECT_EQ(rig_->wait_exit(second), 1);
        EXPECT_TRUE(rig_->log().wait_for("Lock file '" + rig_->pid_path() + "' already exists"));
        EXPECT_EQ(rig_->err(second), "");  // no dump
        // The refused instance must neither rewrite the pid file nor remove it on its way out,
        // since it belongs to the first one.
        EXPECT_EQ(slurp(rig_->pid_path()), pid_text);
    }
    EXPECT_EQ(rig_->admin("get_state").text, "BBU state: Charging");
    EXPECT_EQ(rig_->stop(first), 0);
    EXPECT_FALSE(std::filesystem::exists(rig_->pid_path()));
    EXPECT_FALSE(std::filesystem::exists(rig_->socket_path()));
}

// Without -f: the starter ends with 0 at once, the daemon runs detached in "/" with its
// standard streams on /dev/null.
TEST_F(Ruvend, RunsInTheBackground) {
    // When the starter exits, its daemon is orphaned. As subreaper the test process becomes the
    // new parent in place of init, and only a parent can wait for the daemon and read its exit
    // status.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    // The rig's /dev is a fresh tmpfs without the usual nodes. Character device 1,3 is the null
    // device, which the daemon needs for its standard streams.
    ASSERT_EQ(mknod("/dev/null", S_IFCHR | 0666, makedev(1, 3)), 0);
    const pid_t starter = rig_->start({}, true);
    EXPECT_EQ(rig_->wait_exit(starter), 0);
    ASSERT_TRUE(rig_->ready());
    // start() returned the pid of the starter, which is gone by now; the pid file is where the
    // daemon's own pid can be found.
    const pid_t daemon = std::stoi(slurp(rig_->pid_path()));
    // This pid came from the file and not from start(), so the rig is told about it before stop()
    // is called with it.
    rig_->adopt(daemon);
    EXPECT_NE(daemon, starter);
    // A session of its own keeps the daemon out of reach of signals and hangups from the terminal
    // of whoever started it.
    EXPECT_NE(getsid(daemon), getsid(0));
    const std::string proc = "/proc/" + std::to_string(daemon);
    EXPECT_EQ(std::filesystem::read_symlink(proc + "/cwd"), "/");
    for (int fd = 0; fd <= 2; ++fd)
        EXPECT_EQ(std::filesystem::read_symlink(proc + "/fd/" + std::to_string(fd)), "/dev/null");
    EXPECT_EQ(rig_->stop(daemon), 0);
    EXPECT_FALSE(std::filesystem::exists(rig_->pid_path()));
}

TEST_F(Ruvend, DisabledInConfiguration) {
    rig_->config("bbu_start = no\n");
    const pid_t pid = rig_->start();
    EXPECT_EQ(rig_->wait_exit(pid), 0);
    EXPECT_TRUE(rig_->log().has("BBU disabled in configuration"));
    // Being disabled is not the same as doing nothing: the enable line is still driven to 0, so a
    // supply left on by an earlier run is switched off. The potentiometers stay untouched, as the
    // empty value below shows.
    const Lines events = rig_->sim().take_events();
    EXPECT_NE(std::find(events.begin(), events.end(), "bbu_en_cpu write 0"), events.end())
        << joined(events);
    EXPECT_EQ(rig_->pot(0), "");
    EXPECT_FALSE(std::filesystem::exists(rig_->pid_path()));
}

TEST_F(Ruvend, MissingLineEndsStartUp) {
    // Destroys the fixture's board first. Assigning the new rig directly would construct the
    // second board while the first still exists, because the right-hand side is evaluated before
    // the old object is released.
    rig_ = nullptr;
    // Leaves out led_power_r, the line named in the expected message; the other two exist and can
    // be opened.
    rig_ = std::make_unique<Rig>(Lines{"bbu_en_cpu", "nopower"});
    const pid_t pid = rig_->start();
    EXPECT_EQ(rig_->wait_exit(pid), 1);
    EXPECT_TRUE(rig_->log().wait_for(
        "GPIO open '/dev/gpio/led_power_r' failed: No such file or directory"));
    EXPECT_FALSE(std::filesystem::exists(rig_->pid_path()));
    EXPECT_FALSE(std::filesystem::exists(rig_->socket_path()));
}

// Mains outputs with the default voltages: regulator 9600 ohms (raw 123), comparator 8100 ohms
// (raw 104); battery: 7200 ohms (raw 92) and 6700 ohms (raw 86).
TEST_F(Ruvend, PowerLossAndReturn) {
    rig_->config("bbu_start = yes\n", "poe1 = yes\n");
    const pid_t pid = rig_->start();
    ASSERT_TRUE(rig_->ready());
    // One potentiometer step is 78.125 ohms (10000 ohms over 128 steps). 9600 / 78.125 = 122.88
    // rounds to 123 and 8100 / 78.125 = 103.68 to 104; on battery 7200 gives 92.16, so 92, and
    // 6700 gives 85.76, so 86. Potentiometer 1 is the regulator, 0 the comparator.
    EXPECT_EQ(rig_->pot(1), "123");
    EXPECT_EQ(rig_->pot(0), "104");
    EXPECT_EQ(rig_->charger("mode"), "dedicated");
    EXPECT_EQ(rig_->charger("battery_regulation_voltage"), "4000");
    EXPECT_EQ(rig_->governor(), "performance");
    // The controller counts ports from 0 and the configuration from 1, so poe1 = yes becomes
    // "set_poe 0 1". Port 2 is off by default and is still written.
    EXPECT_EQ(rig_->poe_lines(), "set_poe 0 1\nset_poe 1 0\n");
    EXPECT_TRUE(rig_->log().has("PoE initialized"));
    // Starting on mains is not a change, so neither line may appear although the mains outputs
    // have just been written.
    EXPECT_EQ(logged_of({"BBU IRQ: System power lost", "BBU IRQ: System power resumed"}), Lines{});
    Lines events = rig_->sim().take_events();
    EXPECT_NE(std::find(events.begin(), events.end(), "nopower arm"), events.end());
    // Enabling the battery supply has to be the last step of start-up, after the outputs are set
    // and the power-fail line is armed.
    EXPECT_EQ(events.back(), "bbu_en_cpu write 1") << joined(events);
    // Discards the writes made during start-up, so that the first step below counts only its own
    // five.
    rig_->writes().take();

    // One row per level of the power-fail line, with everything that has to follow from it. The
    // second row must lead back to the values checked after start-up, so a loss followed by a
    // return leaves no trace in the outputs.
    const struct {
        int level;
        const char* change;
        const char* comparator;
        const char* regulator;
        const char* led;
        const char* poe;
        const char* mode;
        const char* governor;
        const char* poe_notice;
        const char* hook;
        const char* state;
    } steps[] = {
        {1, "lost", "86", "92", "led_power_r write 1", "set_poe 0 0\nset_poe 1 0\n", "off",
         "powersave", "PoE temporarily disabled", "NOPOWER", "BBU state: Battery"},
        {0, "resumed", "104", "123", "led_power_r write 0", "set_poe 0 1\nset_poe 1 0\n",
         "dedicated", "performance", "PoE restored", "POWER", "BBU state: Charging"},
    };
    for (const auto& step : steps) {
        // The controller file keeps growing, so its length before the change marks where the lines
        // of this step begin.
        const size_t poe_before = rig_->poe_lines().size();
        rig_->log().clear();
        rig_->sim().fire("nopower", step.level);
        // The order is checked along with the names: the comparator comes first and the regulator
        // last, with PoE, charger and governor between them. The mode, governor and potentiometer
        // values are compared separately below, so a failure tells a wrong order from a wrong
        // value.
        const Lines writes = rig_->writes().take(5);
        EXPECT_EQ(writes, (Lines{"out_resistance0_raw", "ttyS_PIC", "mode", "scaling_governor",
                                 "out_resistance1_raw"}))
            << step.change << ": " << joined(writes);
        EXPECT_EQ(rig_->pot(0), step.comparator);
        EXPECT_EQ(rig_->pot(1), step.regulator);
        EXPECT_EQ(rig_->charger("mode"), step.mode);
        EXPECT_EQ(rig_->governor(), step.governor);
        EXPECT_EQ(rig_->poe_lines().substr(poe_before), step.poe);
        const std::string irq = std::string("BBU IRQ: System power ") + step.change;
        const std::string governor = std::string("Setting CPU governor to '") + step.governor + "'";
        // The governor message is the last of the three, so once it has arrived the other two can
        // be compared without a further wait.
        EXPECT_TRUE(rig_->log().wait_for(governor));
        EXPECT_EQ(logged_of({irq, step.poe_notice, governor}),
                  (Lines{irq, step.poe_notice, governor}));
        events = rig_->sim().take_events();
        EXPECT_NE(std::find(events.begin(), events.end(), step.led), events.end())
            << joined(events);
        const std::string hook_end = std::string("end ") + step.hook;
        // The hook script runs on after the outputs have switched, so its end has to be polled
        // for. The test for an empty log comes first because back() on an empty list is undefined.
        EXPECT_TRUE(wait_until([&] {
            return !hook_lines().empty() && hook_lines().back() == hook_end;
        })) << rig_->hooks();
        EXPECT_EQ(rig_->admin("get_state").text, step.state);
    }
    // Checked over both steps together: two hooks, one for each change, and the first has ended
    // before the second starts.
    EXPECT_EQ(hook_lines(), (Lines{"start NOPOWER", "end NOPOWER", "start POWER", "end POWER"}));
    EXPECT_EQ(rig_->stop(pid), 0);
    EXPECT_TRUE(rig_->log().wait_for("Terminated"));
}

// Lost and back before the next tick: the handler finds the level it handled, nothing switches.
TEST_F(Ruvend, BlipWithinOneTickSwitchesNothing) {
    const pid_t pid = rig_->start();
    ASSERT_TRUE(rig_->ready());
    rig_->log().clear();
    rig_->writes().take();
    rig_->sim().take_events();
    // Level 1 is followed by level 0 with no delay between them.
    rig_->sim().pulse("nopower", {1, 0}, 0);
    // A fixed sleep, because the test expects nothing to happen and so has no event to wait for.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    const Lines events = rig_->sim().take_events();
    // Proves that the daemon did wake up and look at the line. Without this check the test would
    // also pass if the edges had never reached it.
    EXPECT_NE(std::find(events.begin(), events.end(), "nopower read"), events.end())
        << joined(events);
    EXPECT_EQ(std::find(events.begin(), events.end(), "led_power_r write 1"), events.end());
    EXPECT_EQ(rig_->writes().take(), Lines{});
    EXPECT_EQ(logged_of({"BBU IRQ: System power lost", "BBU IRQ: System power resumed"}), Lines{});
    EXPECT_EQ(rig_->stop(pid), 0);
}

TEST_F(Ruvend, StartOnBatterySwitchesBeforeEnabling) {
    // The level is set before the daemon exists, so no edge will arrive later; it has to read the
    // line at start-up to learn that it is on battery.
    rig_->sim().fire("nopower", 1);
    const pid_t pid = rig_->start();
    ASSERT_TRUE(rig_->ready());
    const Lines events = rig_->sim().take_events();
    const auto led = std::find(events.begin(), events.end(), "led_power_r write 1");
    const auto enabled = std::find(events.begin(), events.end(), "bbu_en_cpu write 1");
    // Comparing positions in the event list checks the order. If the LED event is missing, led
    // equals end() and cannot be less than enabled, so that case fails too.
    EXPECT_TRUE(led < enabled && enabled != events.end()) << joined(events);
    EXPECT_TRUE(rig_->log().has("BBU IRQ: System power lost"));
    EXPECT_EQ(rig_->pot(0), "86");
    EXPECT_EQ(rig_->pot(1), "92");
    EXPECT_EQ(rig_->charger("mode"), "off");
    EXPECT_EQ(rig_->governor(), "powersave");
    EXPECT_EQ(rig_->admin("get_state").text, "BBU state: Battery");
    // The start-up path runs the hook like a change during operation does.
    EXPECT_TRUE(wait_until([&] { return rig_->hooks() == "start NOPOWER\nend NOPOWER\n"; }))
        << rig_->hooks();
    EXPECT_EQ(rig_->stop(pid), 0);
}

// A stop on battery leaves the battery governor; the next start on mains sets the mains one.
TEST_F(Ruvend, StartOnMainsWritesTheMainsGovernor) {
    // Puts the battery governor in place as the earlier state. The configured value differs both
    // from this and from the default, so the check below fails if the daemon writes nothing and
    // also if it ignores the setting.
    put(rig_->path(Rig::kCpufreq) + "/scaling_governor", "powersave");
    rig_->config("bbu_start = yes\ngovernor = ondemand\n");
    const pid_t pid = rig_->start();
    ASSERT_TRUE(rig_->ready());
    EXPECT_EQ(rig_->governor(), "ondemand");
    EXPECT_EQ(rig_->stop(pid), 0);
}

TEST_F(Ruvend, PowerBackWhileSlowHookRuns) {
    // Makes each hook last about two seconds, long enough for the power to return while the first
    // one is still running.
    put(rig_->path("/hook-delay"), "2");
    const pid_t pid = rig_->start();
    ASSERT_TRUE(rig_->ready());
    rig_->log().clear();
    rig_->sim().fire("nopower", 1);
    ASSERT_TRUE(wait_until([&] { return rig_->hooks() == "start NOPOWER\n"; })) << rig_->hooks();
    rig_->sim().fire("nopower", 0);
    // The limit of 1500 ms is shorter than the hook, so the governor can only be seen in time if
    // the daemon switches back without waiting for the hook to finish.
    EXPECT_TRUE(rig_->log().wait_for("Setting CPU governor to 'performance'", 1500));
    EXPECT_TRUE(rig_->log().has("BBU IRQ: System power resumed"));
    // The outputs are back on mains, but the POWER hook is held back until the NOPOWER hook has
    // ended.
    EXPECT_EQ(rig_->hooks(), "start NOPOWER\n");
    // Two hooks of two seconds run one after the other, so this wait needs a longer limit than the
    // default.
    EXPECT_TRUE(wait_until([&] { return hook_lines().size() == 4; }, 8000)) << rig_->hooks();
    EXPECT_EQ(hook_lines(), (Lines{"start NOPOWER", "end NOPOWER", "start POWER", "end POWER"}));
    EXPECT_FALSE(rig_->log().has("Callhook: pid " + std::to_string(pid) + " already running"));
    EXPECT_EQ(rig_->stop(pid), 0);
}

TEST_F(Ruvend, UnmanagedPortsAndMissingPoeController) {
    // Port 1 is configured as powered but excluded from switching by bbu_disable_poe1 = no; the
    // exclusion wins even at start-up, where "set_poe 0 1" would otherwise be written.
    rig_->config("bbu_start = yes\nbbu_disable_poe1 = no\n", "poe1 = yes\npoe2 = no\n");
    const pid_t pid = rig_->start();
    ASSERT_TRUE(rig_->ready());
    // Port 1 is never touched; port 2 unpowered in both states: no notices.
    EXPECT_EQ(rig_->poe_lines(), "set_poe 1 0\n");
    rig_->sim().fire("nopower", 1);
    EXPECT_TRUE(wait_until([&] { return rig_->hooks() == "start NOPOWER\nend NOPOWER\n"; }));
    // The file is cumulative: one line from start-up and an identical one from the power loss. The
    // off command is repeated although the port was already off.
    EXPECT_EQ(rig_->poe_lines(), "set_poe 1 0\nset_poe 1 0\n");
    EXPECT_FALSE(rig_->log().has("PoE temporarily disabled"));

    // The controller gone: logged, the rest still switches.
    std::filesystem::remove(rig_->path("/dev/ttyS_PIC"));
    rig_->writes().take();
    rig_->sim().fire("nopower", 0);
    // The usual five writes without ttyS_PIC, in the same order: a failed open skips the PoE step
    // and does not stop the ones after it.
    EXPECT_EQ(rig_->writes().take(4),
              (Lines{"out_resistance0_raw", "mode", "scaling_governor", "out_resistance1_raw"}));
    EXPECT_TRUE(rig_->log().has("PoE controller: Failed to open '" + rig_->path("/dev/ttyS_PIC") +
                                "': No such file or directory"));
    EXPECT_EQ(rig_->pot(1), "123");
    EXPECT_EQ(rig_->stop(pid), 0);
}

TEST_F(Ruvend, AdminCommands) {
    const pid_t pid = rig_->start();
    ASSERT_TRUE(rig_->ready());
    // The commands in this test are sent with "\n", with "\r\n", with blanks around them and with
    // no line end at all; each form has to be understood.
    EXPECT_EQ(rig_->admin("help\n").text,
              "List of commands:\n"
              "disable: disable; Disable BBU\n"
              "enable: enable; Enable BBU\n"
              "get_state: get_state; Get current BBU state\n"
              "help: help; Show this help\n");
    rig_->sim().take_events();
    EXPECT_EQ(rig_->admin("disable").text, "");
    // The line is made an output and then written at every command. A successful command replies
    // with nothing, so these events are the evidence that it worked.
    EXPECT_EQ(rig_->sim().take_events(), (Lines{"bbu_en_cpu out", "bbu_en_cpu write 0"}));
    EXPECT_EQ(rig_->admin("enable\r\n").text, "");
    EXPECT_EQ(rig_->sim().take_events(), (Lines{"bbu_en_cpu out", "bbu_en_cpu write 1"}));

    const struct {
        const char* registers;
        const char* state;
    } states[] = {{"0x00 = 0x00\n", "BBU state: Ready"},
                  {"0x00 = 0x20\n", "BBU state: Full"},
                  {"0x00 = 0x30\n", "BBU state: Fault"},
                  {"0x00 = zz\n", "BBU state: Parsing error"},
                  {"0x01 = 0x10\n", "BBU state: Read error"}};
    // The file is replaced while the daemon runs, so each answer has to come from a fresh read and
    // not from a remembered state. Bits 5 and 4 of register 0x00 select the state: 0x20 has only
    // bit 5 set and reads Full, 0x30 has both and reads Fault.
    for (const auto& s : states) {
        put(rig_->path(Rig::kCharger) + "/registers", s.registers);
        EXPECT_EQ(rig_->admin("  get_state   \r\n").text, s.state);
    }
    // A missing file gives the same reply as a file without a 0x00 line; here the failure is
    // looked for in the log as well.
    std::filesystem::remove(rig_->path(Rig::kCharger) + "/registers");
    EXPECT_EQ(rig_->admin("get_state").text, "BBU state: Read error");
    EXPECT_TRUE(rig_->log().has("Reading charger status failed"));
    EXPECT_EQ(rig_->stop(pid), 0);
}

// Counts the entries of the process's fd directory in /proc. The handle used for the listing
// belongs to the test process and is not counted. Throws if the process is gone.
size_t open_descriptors(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(dir),
                                             std::filesystem::directory_iterator()));
}

// Clients that send garbage, too much, nothing or leave at once: every connection is closed and
// the daemon goes on answering.
TEST_F(Ruvend, HostileAdminClients) {
    const pid_t pid = rig_->start();
    ASSERT_TRUE(rig_->ready());
    const size_t descriptors = open_descriptors(pid);
    const std::string oversized(10000, 'g');
    // The explicit length keeps the zero bytes: three leading bytes, the nine of get_state and a
    // final zero make 13. Without it the string would end at the first byte and be empty.
    const std::string binary("\0\xff\x01get_state\0", 13);
    // Fifty rounds of six connections make 300, so even a descriptor lost on just one kind of
    // client would show up as 50 extra at the end.
    for (int round = 0; round < 50; ++round) {
        for (const std::string& line :
             {oversized, binary, std::string("nosuch a b c"), std::string(" \t\r\n"),
              std::string("get_state") + std::string(300, ' ') + "x"})
            rig_->admin(line);
        // Connect and leave without a word.
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        snprintf(address.sun_path, sizeof address.sun_path, "%s", rig_->socket_path().c_str());
        connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        close(fd);
    }
    EXPECT_EQ(rig_->admin("get_state").text, "BBU state: Charging");
    // Polled because the daemon may still be closing the last connection. The count must come back
    // to exactly the earlier value, not just stay below some limit.
    EXPECT_TRUE(wait_until([&] { return open_descriptors(pid) == descriptors; }))
        << open_descriptors(pid) << " descriptors, " << descriptors << " before";
    EXPECT_EQ(rig_->stop(pid), 0);
}

// The PoE controller on a pseudo terminal: raw lines while it reads, and when it stops reading
// the daemon logs the failed port and switches everything else.
TEST_F(Ruvend, PoeControllerThatStopsReading) {
    std::filesystem::create_directories("/dev/pts");
    // The private /dev has no pseudo terminals, so a new devpts instance is mounted; its own ptmx
    // node is given mode 0666 so that it can be opened.
    ASSERT_EQ(mount("devpts", "/dev/pts", "devpts", 0, "newinstance,ptmxmode=0666"), 0);
    // Non-blocking, so that the read loop below ends with an error once the terminal is drained
    // instead of waiting for more.
    const int master = open("/dev/pts/ptmx", O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(master, 0);
    int unlock = 0;
    // A new pseudo terminal starts locked and its other end cannot be opened until the lock is
    // cleared. TIOCGPTN below then tells the number N in /dev/pts/N.
    ASSERT_EQ(ioctl(master, TIOCSPTLCK, &unlock), 0);
    int number = -1;
    ASSERT_EQ(ioctl(master, TIOCGPTN, &number), 0);
    const std::string terminal = "/dev/pts/" + std::to_string(number);
    std::filesystem::remove(rig_->path("/dev/ttyS_PIC"));
    // The daemon keeps using its usual path and reaches the terminal through the link.
    std::filesystem::create_symlink(terminal, rig_->path("/dev/ttyS_PIC"));

    rig_->config("bbu_start = yes\n", "poe1 = yes\npoe2 = yes\n");
    const pid_t pid = rig_->start();
    ASSERT_TRUE(rig_->ready());
    std::string received;
    char buf[256];
    for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0;)
        received.append(buf, static_cast<size_t>(n));
    // Also shows that the daemon put the terminal into raw mode: with the default output
    // processing each "\n" would arrive here as "\r\n".
    EXPECT_EQ(received, "set_poe 0 1\nset_poe 1 1\n");

    // Fill the terminal until it takes no more, also after the kernel moved data on.
    const int slave = open(terminal.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(slave, 0);
    // The inner loop writes until the terminal refuses a byte. The kernel may then move data on
    // and make room again, so the outer loop repeats after 50 ms until a whole pass takes nothing.
    for (bool took = true; took;) {
        took = false;
        while (write(slave, "f", 1) > 0)
            took = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    rig_->log().clear();
    rig_->writes().take();
    rig_->sim().fire("nopower", 1);
    // No ttyS_PIC among the writes, since not a byte could be delivered. The other four still come
    // in order, so the daemon gives up on the port instead of blocking in the write.
    EXPECT_EQ(rig_->writes().take(4),
              (Lines{"out_resistance0_raw", "mode", "scaling_governor", "out_resistance1_raw"}));
    EXPECT_TRUE(rig_->log().wait_for("Failed to switch PoE port 1 on '" +
                                     rig_->path("/dev/ttyS_PIC") + "'"));
    // Port 2 is tried and reported separately: the failure on port 1 does not end the PoE step.
    EXPECT_TRUE(
        rig_->log().has("Failed to switch PoE port 2 on '" + rig_->path("/dev/ttyS_PIC") + "'"));
    EXPECT_EQ(rig_->admin("get_state").text, "BBU state: Battery");
    EXPECT_EQ(rig_->stop(pid), 0);
    // Both ends are kept open until the daemon has stopped, so that it meets a full terminal
    // throughout and not one that has been hung up.
    close(slave);
    close(master);
}

}  // namespace
