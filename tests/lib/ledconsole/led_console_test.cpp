// The console-owner lookup over the real /proc, with child processes holding a test file.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "device_holder.h"
#include "ledconsole/led_console.h"

namespace {

class LedConsole : public ::testing::Test {
  protected:
    // The process id in the name keeps test processes running at the same time off each other's
    // file, and opening the stream creates it empty for the holders.
    LedConsole() : path_(::testing::TempDir() + "console-" + std::to_string(getpid())) {
        std::ofstream(path_) << "";
    }
    ~LedConsole() override { unlink(path_.c_str()); }

    std::string path_;
};

TEST_F(LedConsole, FindsTheHolderOfStandardInputOnly) {
    led_console console(path_);
    EXPECT_EQ(console.status(), "");
    {
        // These hold the same file, but as descriptors 1 and 2, so a lookup that matched on the
        // path alone would wrongly report one of them.
        DeviceHolder writer(path_, 1, "writer");
        DeviceHolder errors(path_, 2, "errors");
        ASSERT_TRUE(writer.ok() && errors.ok());
        EXPECT_EQ(console.find(), "");
        EXPECT_EQ(console.status(), "");
    }
    DeviceHolder getty(path_, 0, "getty");
    ASSERT_TRUE(getty.ok());
    EXPECT_EQ(console.find(), "/proc/" + std::to_string(getty.pid()) + "/fd/0");
    EXPECT_EQ(console.status(), "getty");
    led_console other(path_ + "-other");
    EXPECT_EQ(other.status(), "");
}

TEST_F(LedConsole, PathsAndNames) {
    led_console console(path_);
    const struct {
        const char* path;
        const char* pid;
    } cases[] = {{"/proc/123/fd/0", "123"}, {"", ""},       {"/proc", ""},
                 {"/proc/7/fd", "7"},       {"proc/9", ""}, {"//proc//1/fd/0", ""}};
    // The id is taken only from behind a leading "/proc/": "/proc/7/fd" gives "7", while "proc/9"
    // and the doubled slashes give "".
    for (const auto& c : cases)
        EXPECT_EQ(console.getpid(c.path), c.pid) << c.path;
    // Linux keeps 15 characters of a process name, so "led_console_test" loses its last letter.
    // Renaming the test binary breaks this line.
    EXPECT_EQ(console.getname(std::to_string(getpid())), "led_console_tes");
    EXPECT_EQ(console.getname("999999999"), "");
}

// As designed, a user who may not read another user's descriptors gets "" from the first such
// process on.
TEST_F(LedConsole, UnreadableDescriptorsEndTheLookup) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run as another user";
    constexpr int kNobody = 65534;
    DeviceHolder getty(path_, 0, "getty");
    ASSERT_TRUE(getty.ok());
    const pid_t child = fork();
    if (child == 0) {
        // All three user ids change, so the child keeps no root identity to read the holder's
        // descriptors with. Exit code 2 tells a failed switch from a wrong lookup, which gives 1.
        if (setresuid(kNobody, kNobody, kNobody) != 0)
            _exit(2);
        led_console console(path_);
        // _exit skips the fixture's destructor, which would otherwise unlink the file while the
        // parent still needs it.
        _exit(console.status().empty() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The parent, still root, finds the same holder, which shows that the child's empty answer
    // came from its missing rights.
    led_console console(path_);
    EXPECT_EQ(console.status(), "getty");
}

}  // namespace
