// fendrelctrl against a recording listener at the GPIO admin service's fixed socket path, in a
// mount namespace of the test's own.
#include <gtest/gtest.h>

#include <string>

#include "private_mounts.h"
#include "program_run.h"
#include "pty_console.h"
#include "recording_listener.h"

namespace {

// The program has this path built in, so the listener must bind to it; a test cannot pass another
// one.
constexpr char kServicePath[] = "/var/spool/gpio_admin.sock";

class Fendrelctrl : public ::testing::Test {
  protected:
    // Runs before the test body, so the directory is writable by the time the listener creates its
    // socket there.
    Fendrelctrl() { mounts_.writable("/var/spool"); }

    PrivateMounts mounts_;
};

TEST_F(Fendrelctrl, BatchSendsLinesAndStopsAtTheClose) {
    // The line of 150 characters checks that long input reaches the service uncut.
    const std::string input = "gps\nodometer 5\n" + std::string(150, 'r') + "\n";
    RecordingListener service(kServicePath, {{{0, "GPS ok\n"}}});
    ASSERT_TRUE(service.ok());
    const ProgramRun r = run_program({FENDRELCTRL_PATH}, {"TIMEOUT=10"}, input);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(service.received(), input);
    EXPECT_TRUE(r.out == "GPS ok\n\n" || r.out == "GPS ok\n\n\n") << r.out;
    // TIMEOUT is 10 seconds, so finishing within 5 shows that the program ended on the service's
    // close and did not wait out its time.
    EXPECT_LT(r.seconds, 5) << "polled the closed connection to the deadline";
}

TEST_F(Fendrelctrl, NoServiceIsAnError) {
    // No listener is started here, so connect finds no socket file.
    const ProgramRun r = run_program({FENDRELCTRL_PATH}, {}, "gps\n");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "connect: No such file or directory\n");
}

TEST_F(Fendrelctrl, InteractiveCompletion) {
    RecordingListener service(kServicePath, {{}, true, false, false});
    PtyConsole console({FENDRELCTRL_PATH});
    ASSERT_TRUE(console.wait_for(">> "));
    // "ekf" is already the longest common start of the seven words, so completion has nothing to
    // add and the second tab brings up the list.
    console.type("ekf\t\t");
    ASSERT_TRUE(console.wait_for("ekfsettings"));  // the listing is complete, in columns
    // The prompt is drawn again after the list. Waiting for it makes sure that the screen holds
    // all the words before they are searched.
    ASSERT_TRUE(console.wait_for(">> ekf"));
    for (const char* word :
         {"ekfstatus", "ekfdisable", "ekfenable", "ekfon", "ekfoff", "ekfreset", "ekfsettings"})
        EXPECT_NE(console.screen().find(word), std::string::npos) << word;
    EXPECT_EQ(console.screen().find("esfon"), std::string::npos);
    // 0x15 is Ctrl-U, which erases the pending "ekf" so that it is not sent along.
    console.type("\x15gps /tm\t\r");  // after the first word: file names
    EXPECT_TRUE(service.wait_for("gps /tmp/"));
    EXPECT_TRUE(console.wait_for("got gps /tmp/"));
    console.type("roaming\t\t");
    EXPECT_TRUE(console.wait_for("roamingstatus"));
    console.type("\x15quit\r");
    EXPECT_EQ(console.wait_exit(), 0);
    // Neither the erased words nor "quit" may reach the service.
    EXPECT_EQ(service.received(), "gps /tmp/");
}

}  // namespace
