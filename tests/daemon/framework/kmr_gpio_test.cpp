// GPIO lines and LEDs against the simulated driver, in forked test daemons. Needs root: the
// simulator mounts a FUSE file system in a private mount namespace.
#include "framework/kmr_gpio.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>

#include "forked_daemon.h"
#include "framework/kmr_daemon.h"
#include "framework/kmr_led.h"
#include "gpiosim.h"

namespace {

using Events = std::vector<std::string>;

// Checks inside the daemon; a mismatch is reported to the test as a line.
void expect(bool ok, const std::string& what) {
    // A gtest failure recorded in the forked daemon would not reach the test process, so
    // mismatches travel as output. run() searches for the word "mismatch".
    if (!ok)
        say("mismatch: " + what);
}

std::string joined(const Events& events) {
    std::string all;
    for (const std::string& e : events)
        all += "[" + e + "]";
    return all;
}

// Taking the events also empties the record, so each call compares just what was requested since
// the one before.
void expect_events(GpioSim& sim, const Events& wanted, const std::string& what) {
    const Events got = sim.take_events();
    expect(got == wanted, what + ": got " + joined(got) + " wanted " + joined(wanted));
}

// Skips where the process is not root or cannot use /dev/fuse. Each test passes its body to run(),
// which executes it in a forked daemon and turns its reports into test failures.
class Gpio : public ::testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "the simulated driver needs a mount namespace";
        if (access("/dev/fuse", R_OK | W_OK) != 0)
            GTEST_SKIP() << "the simulated driver needs /dev/fuse";
    }
    // Runs body in a forked daemon that has the simulator; fails on any mismatch it reports.
    void run(const std::function<void(GpioSim&)>& body) {
        // Capturing by reference is enough: the child gets its own copy of the memory, and run()
        // waits for it before body goes out of scope.
        ForkedDaemon daemon([&body] {
            try {
                GpioSim sim({"button", "led_g", "led_r", "led_power_r"});
                body(sim);
            } catch (const std::exception& e) {
                say(std::string("mismatch: exception ") + e.what());
            }
            // Printed after an exception too, so a missing "done" means that the process ended
            // inside the body.
            say("done");
            return 0;
        });
        EXPECT_EQ(daemon.wait(), 0);
        EXPECT_NE(daemon.output().find("done"), std::string::npos) << daemon.output();
        EXPECT_EQ(daemon.output().find("mismatch"), std::string::npos) << daemon.output();
    }
};

TEST_F(Gpio, ReadWriteAndMissingLine) {
    run([](GpioSim& sim) {
        kmr_gpio line("button");
        sim.fire("button", 1);
        expect(line.read() == 1, "read");
        expect(line.readonly() == 1, "readonly");
        expect(line.write(0) == 0, "write");
        // read() makes the line an input before it reads, while readonly() reads without touching
        // the direction, hence one "in" and two reads. write() switches to output first.
        expect_events(sim,
                      {"button in", "button read", "button read", "button out", "button write 0"},
                      "requests");
        try {
            kmr_gpio missing("nosuch");
            // Reached only if the constructor does not throw.
            expect(false, "opening a missing line succeeded");
        } catch (const std::runtime_error& e) {
            expect(std::string(e.what()) ==
                       "GPIO open '/dev/gpio/nosuch' failed: No such file or directory",
                   e.what());
        }
    });
}

// The level starts at -1, which none of the simulated edges delivers.
struct Debounce {
    int level = -1;
    int calls = 0;
    std::chrono::steady_clock::time_point at;
};

TEST_F(Gpio, InterruptsAreDebounced) {
    run([](GpioSim& sim) {
        static Debounce seen;
        kmr_gpio button("button");
        // The callback copies the level it is handed and counts itself, so one call per edge would
        // show as 3 instead of 1.
        const int armed = button.asirq(
            ext_irq_type_t(4), 1,
            [](void* value, void* user) {
                auto* d = static_cast<Debounce*>(user);
                d->level = *static_cast<int*>(value);
                ++d->calls;
                d->at = std::chrono::steady_clock::now();
            },
            &seen.level, &seen);
        expect(armed == 0, "asirq");
        expect_events(sim, {"button arm"}, "arming");

        // Three edges 100 ms apart with the levels 1, 2 and 3.
        static std::chrono::steady_clock::time_point last_edge;
        // The timer callback captures nothing and reaches the simulator through this pointer.
        static GpioSim* simulator = &sim;
        kmr()->timer.create_timer(
            0, 0,
            [](void*) {
                simulator->pulse("button", {1, 2, 3}, 100);
                // Three edges 100 ms apart put the last one 200 ms after the first.
                last_edge = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
            },
            nullptr);
        // Runs well past the 2500 ms allowed below, so a second, late callback would still be
        // counted.
        kmr()->timer.create_timer(
            4, 0, [](void*) { raise(SIGHUP); }, nullptr);
        kmr()->eventloop(true);

        expect(seen.calls == 1, "callbacks: " + std::to_string(seen.calls));
        // Level 3 belongs to the last edge; 1 or 2 would mean that the callback reported a level
        // from before the line had settled.
        expect(seen.level == 3, "level: " + std::to_string(seen.level));
        const auto after =
            std::chrono::duration_cast<std::chrono::milliseconds>(seen.at - last_edge);
        expect(after.count() >= 700 && after.count() <= 2500,
               "callback " + std::to_string(after.count()) + " ms after the last edge");
    });
}

TEST_F(Gpio, LedLinesFollowColourAndState) {
    run([](GpioSim& sim) {
        // Bit 0 has no line; bit 1 drives led_power_r.
        KMR_LED power(0, 2, KMR_LED::on);
        // The colour is a bit mask: 2 has bit 1 set, so creating the lines already writes 1 to
        // led_power_r.
        power.creategpios({"", "led_power_r"});
        expect_events(sim, {"led_power_r out", "led_power_r write 1"}, "red");
        // Colour 1 has just bit 0, which has no line here, so the one visible change is
        // led_power_r going to 0.
        power.set(1, KMR_LED::on);
        expect(power.time_event(), "colour change pending");
        expect_events(sim, {"led_power_r out", "led_power_r write 0"}, "green");
        // With the change written and the state steady, time_event returns false and sends the
        // driver nothing.
        expect(!power.time_event(), "nothing pending");
        expect_events(sim, {}, "unchanged");

        KMR_LED status(1, 3, KMR_LED::blink);
        status.creategpios({"led_g", "led_r"});
        // Discards the requests made while the lines were created, so the loop below starts with
        // the first blink phase.
        sim.take_events();
        const Events lit = {"led_g out", "led_g write 1", "led_r out", "led_r write 1"};
        const Events dark = {"led_g out", "led_g write 0", "led_r out", "led_r write 0"};
        // Colour 3 drives both lines. Each time_event call moves on by one phase, lit first, and
        // returns true because blinking has no final state.
        for (const Events* phase : {&lit, &dark, &lit, &dark}) {
            expect(status.time_event(), "blinking stays pending");
            expect_events(sim, *phase, "blink");
        }

        // No colour means off, whatever state was asked for; the lines go dark once.
        status.set(0, KMR_LED::blink);
        expect(status.getstate() == KMR_LED::off, "state after set(0, blink)");
        expect(status.time_event(), "switching off pending");
        expect_events(sim, dark, "off");
        expect(!status.time_event(), "off stays off");
        expect_events(sim, {}, "off again");
    });
}

}  // namespace
