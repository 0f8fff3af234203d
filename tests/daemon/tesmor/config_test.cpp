// Settings of section [tesmor], the command line, the dump and the pid file.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "forked_daemon.h"
#include "temp_directory.h"
#include "tesmor/pidfile.h"
#include "tesmor/tesmor_config.h"

namespace {

// Exercises the settings, the program's command line and the pid file. Settings are fed key by key
// through set_key() or read from a temporary file, and the results compared with the fields or the
// dump. Command-line cases run the real binary in a forked child and judge its exit code and
// collected output. The pid file test uses its own process and a sleeping child as owners.
tesmor_config from_lines(const std::vector<std::pair<std::string, std::string>>& lines) {
    tesmor_config c;
    for (const auto& [key, value] : lines)
        c.set_key(key, value);
    return c;
}

}  // namespace

TEST(TesmorConfig, TargetsAndListen) {
    const tesmor_config c = from_lines({{"target", "10.0.0.2:7000"},
                                        {"target", "10.0.0.2:7001"},
                                        {"target", "10.0.0.1:abc"},
                                        {"target", "10.0.0.9"},
                                        {"target", "10.0.0.8:-5"},
                                        {"target", "10.0.0.3:70000"},
                                        {"alarm_target", "10.0.1.1:9000"},
                                        {"alarm_target", "nocolon"},
                                        {"listen", "tcp,127.0.0.1:2000"},
                                        {"listen", "tcp,127.0.0.1"}});
    const std::map<std::string, uint16_t> targets = {
        {"10.0.0.1", 0}, {"10.0.0.2", 7000}, {"10.0.0.3", 70000 & 0xFFFF}};
    EXPECT_EQ(c.targets, targets);
    EXPECT_EQ(c.alarm_targets, (std::map<std::string, uint16_t>{{"10.0.1.1", 9000}}));
    // The second listen line has no port and leaves the values of the first in place.
    EXPECT_EQ(c.listen_kind, "tcp");
    EXPECT_EQ(c.listen_host, "127.0.0.1");
    EXPECT_EQ(c.listen_port, 2000);
}

TEST(TesmorConfig, NumbersFlagsIdentAndSource) {
    struct Case {
        std::string key, value;
        std::function<bool(const tesmor_config&)> holds;
    };
    // Numbers are read leniently: leading blanks and trailing letters are ignored, and oversized
    // values stop at INT32_MAX. A negative retry becomes 0, but a zero or negative alarm_resend
    // becomes 10. The flag is case-sensitive. A placeholder id keeps the command line's ident,
    // whereas an empty id clears it; an empty source keeps the host.
    const Case cases[] = {
        {"retry", "-4", [](auto& c) { return c.retry == 0; }},
        {"retry", " 12s", [](auto& c) { return c.retry == 12; }},
        {"interval", "x", [](auto& c) { return c.interval == 0; }},
        {"interval", "99999999999", [](auto& c) { return c.interval == INT32_MAX; }},
        {"alarm_resend", "0", [](auto& c) { return c.alarm_resend == 10; }},
        {"alarm_resend", "-3", [](auto& c) { return c.alarm_resend == 10; }},
        {"alarm_timeout", "50", [](auto& c) { return c.alarm_timeout == 50; }},
        {"separate_alarm", "0", [](auto& c) { return c.separate_alarm == 30; }},
        {"retransmit", "yes", [](auto& c) { return c.retransmit; }},
        {"retransmit", "YES", [](auto& c) { return !c.retransmit; }},
        {"id", "<IMEI>", [](auto& c) { return c.ident == "from-command-line"; }},
        {"id", "3567", [](auto& c) { return c.ident == "3567"; }},
        {"id", "", [](auto& c) { return c.ident.empty(); }},
        {"source", "10.1.1.1:4000", [](auto& c) { return c.source_port == 4000; }},
        {"source", "10.1.1.1", [](auto& c) { return c.source_host == "10.1.1.1"; }},
        {"source", "", [](auto& c) { return c.source_host == "10.9.9.9"; }},
        {"coordinates", "CH1903", [](auto& c) { return c.coordinates == "CH1903"; }},
        {"unknown", "x", [](auto& c) { return c.retry == 5; }},
    };
    for (const Case& k : cases) {
        // A new object per row keeps rows independent. The ident and host are preset so that a
        // kept value can be told from a cleared one.
        tesmor_config c;
        c.ident = "from-command-line";
        c.source_host = "10.9.9.9";
        c.set_key(k.key, k.value);
        EXPECT_TRUE(k.holds(c)) << k.key << " = '" << k.value << "'";
    }
}

TEST(TesmorConfig, FileIsReadAndTheDumpLeavesThePasswordOut) {
    TempDirectory dir;
    // The unnamed stream closes at the end of the statement, so the text is on disk before
    // load_file() opens it. The target under [other] must not count, which leaves one.
    std::ofstream(dir.file("fendrel.conf"))
        << "[other]\ntarget = 1.1.1.1:1\n[tesmor]\ntarget = 127.0.0.1:5000\n"
           "username = unit7\npassword = s3cret-Pw\nid = <ID>\n";
    tesmor_config c;
    c.config_path = dir.file("fendrel.conf");
    c.ident = "cli";
    ASSERT_TRUE(c.load_file());
    EXPECT_EQ(c.targets.size(), 1u);
    EXPECT_EQ(c.password, "s3cret-Pw");
    EXPECT_EQ(c.ident, "cli");
    const std::string dump = c.dump();
    EXPECT_NE(dump.find("username = unit7"), std::string::npos);
    EXPECT_NE(dump.find("target = 127.0.0.1:5000"), std::string::npos);
    // Looks for only the start of the password, so a shortened copy in the dump fails too.
    EXPECT_EQ(dump.find("s3cret"), std::string::npos);
    tesmor_config missing;
    missing.config_path = dir.file("absent.conf");
    EXPECT_FALSE(missing.load_file());
}

namespace {

// The status is the exit code, or -1 when the program did not exit by itself, for example when the
// time limit killed it.
struct ProgramRun {
    int status;
    std::string output;
};

// Takes the words by value because execv() wants writable strings. The first word becomes only
// argv[0]; the program started is TESMOR_BINARY whatever it says.
ProgramRun run_tesmor(std::vector<std::string> words) {
    ForkedDaemon child([&words] {
        std::vector<char*> argv;
        for (std::string& w : words)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        // Returns only on failure; the child then exits with 127, which no case here expects.
        execv(TESMOR_BINARY, argv.data());
        return 127;
    });
    // Must come before output(): wait() also drains the pipe, so the text is complete afterwards.
    const int status = child.wait();
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, child.output()};
}

}  // namespace

TEST(TesmorProgram, UsageDumpAndMissingFile) {
    TempDirectory dir;
    std::ofstream(dir.file("t.conf")) << "[tesmor]\npassword = s3cret-Pw\nretry = 3\n";
    const ProgramRun help = run_tesmor({"tesmor", "-h"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.output.find("Usage: tesmor "), std::string::npos);
    EXPECT_NE(help.output.find("\t-c config\tUse this file as config file (default: "
                               "/etc/fendrel.conf)\n"),
              std::string::npos);
    EXPECT_EQ(run_tesmor({"tesmor", "-P"}).status, 0);
    // Bad arguments are a failure, after the usage.
    const ProgramRun bad = run_tesmor({"tesmor", "-x"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.output.find("Usage: tesmor "), std::string::npos);
    EXPECT_EQ(run_tesmor({"tesmor", "-c"}).status, 1);
    // The name in the dump is the last part of argv[0], without its directory.
    const ProgramRun dump = run_tesmor({"/opt/tesmor-unit", "-D", "-c", dir.file("t.conf")});
    EXPECT_EQ(dump.status, 0);
    EXPECT_NE(dump.output.find("name = tesmor-unit\n"), std::string::npos);
    EXPECT_NE(dump.output.find("retry = 3\n"), std::string::npos);
    EXPECT_EQ(dump.output.find("s3cret"), std::string::npos);
    EXPECT_EQ(run_tesmor({"tesmor", "-D", "-c", dir.file("absent.conf")}).status, 1);
}

TEST(PidFile, ClaimsStaleFilesAndYieldsToARunningProcess) {
    TempDirectory dir;
    {
        // The inner scope ends the first owner's life, and its destructor must remove the file, as
        // checked right after.
        pidfile first("tesmor", dir.path());
        ASSERT_EQ(first.claim(), 0);
        std::ifstream in(first.path());
        // The extra parentheses keep this from being parsed as a function declaration.
        std::string text((std::istreambuf_iterator<char>(in)), {});
        EXPECT_EQ(text, std::to_string(getpid()));
    }
    EXPECT_FALSE(std::ifstream(dir.file("tesmor.pid")).good());

    const pid_t sleeper = fork();
    if (sleeper == 0) {
        pause();
        // Leaves without running the test framework's exit code a second time in the child.
        _exit(0);
    }
    std::ofstream(dir.file("tesmor.pid")) << sleeper;
    pidfile second("tesmor", dir.path());
    // A living owner wins: claim() returns its pid instead of 0.
    EXPECT_EQ(second.claim(), sleeper);
    // Releasing a claim that was never won must leave the other process's file alone.
    second.release();
    EXPECT_TRUE(std::ifstream(dir.file("tesmor.pid")).good());
    kill(sleeper, SIGKILL);
    // Until it is reaped, a killed child still holds its pid and can look alive to a probe such as
    // kill(pid, 0).
    waitpid(sleeper, nullptr, 0);
    EXPECT_EQ(second.claim(), 0);
}
