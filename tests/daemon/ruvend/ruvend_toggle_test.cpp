// The power-fail line toggling every few milliseconds for a minute under a running ruvend: every
// change it sees is handled in order, hooks never overlap and the latest change's hooks run last,
// and descriptors and memory stay bounded. Needs root, like ruvend_test.
#include <gtest/gtest.h>

#include "ruvend_rig.h"

namespace {

using namespace ruvend_rig;

constexpr int kToggleMs = 3;
constexpr int kToggleSeconds = 60;

long resident_kb(pid_t pid) {
    std::istringstream in(slurp("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

size_t open_descriptors(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(dir),
                                             std::filesystem::directory_iterator()));
}

TEST(RuvendToggle, PowerLineTogglesForAMinute) {
    if (geteuid() != 0 || access("/dev/fuse", R_OK | W_OK) != 0)
        GTEST_SKIP() << "the simulated board needs root and /dev/fuse";
    Rig rig;
    // Hooks take longer than most changes last: changes come while they run.
    put(rig.path("/hook-delay"), "0.3");
    rig.config("bbu_start = yes\n", "poe1 = yes\n");
    const pid_t pid = rig.start();
    ASSERT_TRUE(rig.ready());
    const size_t descriptors = open_descriptors(pid);

    std::vector<int> levels;
    for (int i = 0; i < kToggleSeconds * 1000 / kToggleMs; ++i)
        levels.push_back(i % 2 == 0 ? 1 : 0);  // ends on mains
    rig.sim().pulse("nopower", levels, kToggleMs);
    const auto start = Clock::now();
    long settled_kb = -1, last_kb = -1;
    while (Clock::now() - start < std::chrono::seconds(kToggleSeconds)) {
        std::this_thread::sleep_for(std::chrono::seconds(5));
        EXPECT_EQ(rig.admin("get_state").text.rfind("BBU state: ", 0), 0u) << "not serving";
        last_kb = resident_kb(pid);
        if (settled_kb < 0 && Clock::now() - start > std::chrono::seconds(15))
            settled_kb = last_kb;
    }
    rig.sim().take_events();  // returns once the simulator has fired every level

    // Settled on mains, with the last hooks run.
    const Lines irq_lines = {"BBU IRQ: System power lost", "BBU IRQ: System power resumed"};
    auto changes = [&] {
        Lines found;
        for (const std::string& l : rig.log().lines())
            if (l == irq_lines[0] || l == irq_lines[1])
                found.push_back(l);
        return found;
    };
    EXPECT_TRUE(wait_until([&] {
        const std::string hooks = rig.hooks();
        return !changes().empty() && changes().back() == irq_lines[1] && hooks.size() >= 10 &&
               hooks.compare(hooks.size() - 10, 10, "end POWER\n") == 0 &&
               rig.admin("get_state").text == "BBU state: Charging";
    }));
    const Lines seen = changes();
    ASSERT_GE(seen.size(), 20u) << "too few changes seen for a minute of toggling";
    for (size_t i = 0; i < seen.size(); ++i)
        ASSERT_EQ(seen[i], irq_lines[i % 2]) << "change " << i << " out of order";

    std::istringstream hooks(rig.hooks());
    std::string line, running;
    size_t runs = 0;
    for (; std::getline(hooks, line); ++runs) {
        if (running.empty()) {
            ASSERT_EQ(line.rfind("start ", 0), 0u) << "hooks overlap at line " << runs;
            running = line.substr(6);
        } else {
            ASSERT_EQ(line, "end " + running) << "hooks overlap at line " << runs;
            running.clear();
        }
    }
    EXPECT_GE(runs, 20u);

    EXPECT_EQ(rig.pot(0), "104");
    EXPECT_EQ(rig.pot(1), "123");
    EXPECT_EQ(rig.charger("mode"), "dedicated");
    EXPECT_EQ(rig.governor(), "performance");
    EXPECT_EQ(open_descriptors(pid), descriptors);
    // Each change logs its own few lines, nothing more piles up.
    EXPECT_LE(rig.log().lines().size(), seen.size() * 4 + 50);
    const long growth_kb = last_kb - settled_kb;
    printf("changes %zu, hook runs %zu, resident %ld kB after 15 s, %ld kB at the end\n",
           seen.size(), runs / 2, settled_kb, last_kb);
    EXPECT_LT(growth_kb, 8192) << "resident size grew from " << settled_kb << " kB";
    EXPECT_EQ(rig.stop(pid), 0);
}

}  // namespace
