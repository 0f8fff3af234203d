// tabrictl against the battery daemon's admin socket: the real ruvend on the simulated board of
// ruvend_rig.h (root: the GPIO simulator and the syslog capture need a private mount namespace).
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>

#include "program_run.h"
#include "ruvend_rig.h"

namespace {

using namespace ruvend_rig;

TEST(TabrictlRuvend, GetStateFollowsThePowerLine) {
    if (geteuid() != 0)
        GTEST_SKIP() << "the simulated board needs a mount namespace";
    if (access("/dev/fuse", R_OK | W_OK) != 0)
        GTEST_SKIP() << "the simulated board needs /dev/fuse";
    Rig rig;
    const pid_t pid = rig.start();
    ASSERT_TRUE(rig.ready());

    const struct {
        int nopower;
        const char* state;
    } steps[] = {{0, "BBU state: Charging"}, {1, "BBU state: Battery"}};
    for (const auto& step : steps) {
        SCOPED_TRACE(step.state);
        rig.sim().fire("nopower", step.nopower);
        ASSERT_TRUE(wait_until([&] { return rig.admin("get_state").text == step.state; }));
        const ProgramRun r =
            run_program({TABRICTL_PATH, "-c", "get_state", rig.socket_path()}, {"TIMEOUT=10"});
        EXPECT_EQ(r.exit_code, 0);
        // The reply as sent (no line end of its own), then the line feed of the exit; one more
        // when the close came after the one-second mark.
        EXPECT_TRUE(r.out == std::string(step.state) + "\n" ||
                    r.out == std::string(step.state) + "\n\n")
            << r.out;
        EXPECT_EQ(r.err, "Connecting to " + rig.socket_path() + "\n");
        EXPECT_LT(r.seconds, 5) << "the daemon's close ends the console";
    }
    EXPECT_EQ(rig.stop(pid), 0);
}

}  // namespace
