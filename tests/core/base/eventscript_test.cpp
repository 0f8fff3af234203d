/*
 * Runs real shell scripts from a temporary directory and checks which of them an event starts, in
 * what order, and what they receive. The scripts append to a record file whose path they find in
 * the environment, and the tests read it back straight after the call, so they rely on the scripts
 * having ended by then. The script directory is a global, which the fixture sets again before each
 * of its tests. The quoting test at the end needs no files.
 */
#include "base/eventscript.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <sstream>

#include "base/utilities.h"
#include "log_capture.h"

namespace fs = std::filesystem;

namespace {

// Each run appends its script name, argument count and arguments, NUL-separated, to the file
// named by EVENT_RECORD.
constexpr char kRecorder[] =
    "#!/bin/sh\nprintf '%s\\0' \"${0##*/}\" \"$#\" \"$@\" >> \"$EVENT_RECORD\"\n";

// The script is held by its base name, so "tunnel-connect.d/a" appears as "a".
struct ScriptRun {
    std::string script;
    std::vector<std::string> arguments;
};

// TearDown removes the files but leaves the global directory and EVENT_RECORD pointing to them;
// SetUp replaces both for the next test.
class EventScripts : public ::testing::Test {
  protected:
    void SetUp() override {
        // Blanks and a command substitution in the directory itself must not reach the shell raw.
        root_ = ::testing::TempDir() + "event scripts $(x) " + std::to_string(getpid()) + "/";
        fs::create_directories(root_);
        record_ = root_ + "record";
        setenv("EVENT_RECORD", record_.c_str(), 1);
        set_script_directory(root_ + "scripts");
        fs::create_directory(scriptDirectory);
    }
    void TearDown() override { fs::remove_all(root_); }

    // The path is simply joined, as scriptDirectory ends with a slash. Permissions are set after
    // writing and replace those of the new file, so leaving out the execute bit makes a script
    // that must not run.
    void script(const std::string& relative, const std::string& text = kRecorder,
                fs::perms perms = fs::perms::owner_all) {
        const std::string path = scriptDirectory + relative;
        fs::create_directories(fs::path(path).parent_path());
        ASSERT_TRUE(write_file(path, text));
        fs::permissions(path, perms);
    }

    // Splits the record at its NULs, then takes a name, a count and that many arguments per run.
    // The fields a, 2, x and an empty one give script "a" with arguments "x" and "". The count is
    // what separates the last argument from the next script's name.
    std::vector<ScriptRun> runs() const {
        const std::string bytes = read_file(record_);
        std::vector<std::string> fields;
        for (size_t start = 0, end; (end = bytes.find('\0', start)) != std::string::npos;
             start = end + 1)
            fields.push_back(bytes.substr(start, end - start));
        std::vector<ScriptRun> out;
        for (size_t i = 0; i + 1 < fields.size();) {
            ScriptRun run{fields[i], {}};
            const size_t count = std::stoul(fields[i + 1]);
            i += 2;
            for (size_t k = 0; k < count && i < fields.size(); ++k)
                run.arguments.push_back(fields[i++]);
            out.push_back(run);
        }
        return out;
    }

    std::string root_;
    std::string record_;
};

TEST_F(EventScripts, ShellScriptThenDirectoryEntriesInByteOrderWithArgumentsIntact) {
    script("tunnel-connect.sh");
    script("tunnel-connect.d/b");
    script("tunnel-connect.d/a");
    script("tunnel-connect.d/B");  // upper case sorts first
    script("tunnel-connect.d/plain", kRecorder, fs::perms::owner_read | fs::perms::owner_write);
    fs::create_directories(scriptDirectory + "tunnel-connect.d/dir.d");
    // Directories and the fifo below get the execute bit too, so only their file type can keep
    // them from being run.
    fs::permissions(scriptDirectory + "tunnel-connect.d/dir.d", fs::perms::owner_all);
    fs::create_directory_symlink(root_, scriptDirectory + "tunnel-connect.d/dirlink");
    fs::create_symlink(scriptDirectory + "tunnel-connect.d/a",
                       scriptDirectory + "tunnel-connect.d/link");
    ASSERT_EQ(mkfifo((scriptDirectory + "tunnel-connect.d/fifo").c_str(), 0700), 0);

    const std::vector<std::string> arguments = {
        "tun0", "'\"$\\`x", "a b", "*", "$(touch pwned)", "", "it's", "~", "$HOME", "\\n",
    };
    std::string text;
    for (const std::string& a : arguments)
        text += (text.empty() ? "" : " ") + quote_shell_argument(a);

    LogCapture log;
    EXPECT_TRUE(run_event_script("tunnel-connect", text));
    const std::vector<ScriptRun> got = runs();
    // "B" is byte 0x42 and "a" 0x61. The link runs under its own name, so the script "a" runs
    // twice; "plain", the directories and the fifo are left out.
    const char* const order[] = {"tunnel-connect.sh", "B", "a", "b", "link"};
    ASSERT_EQ(got.size(), std::size(order));
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].script, order[i]);
        EXPECT_EQ(got[i].arguments, arguments) << got[i].script;
    }
    EXPECT_FALSE(log.contains("has no scripts"));
    EXPECT_FALSE(log.contains("Execution return code"));
    EXPECT_TRUE(log.contains(
        "Executing " + quote_shell_argument(scriptDirectory + "tunnel-connect.sh") + " " + text));
}

TEST_F(EventScripts, EventWithoutScriptsWarnsOnEveryRaise) {
    script("tunnel-setdns.sh", kRecorder, fs::perms::owner_read);  // not executable
    fs::create_directories(scriptDirectory + "tunnel-setdns.d/sub");
    LogCapture log(logging::kWarning);
    EXPECT_TRUE(run_event_script("tunnel-setdns", ""));
    EXPECT_TRUE(run_event_script("tunnel-revertdns", ""));
    EXPECT_TRUE(run_event_script("tunnel-revertdns", ""));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"tunnel-setdns event has no scripts",
                                                     "tunnel-revertdns event has no scripts",
                                                     "tunnel-revertdns event has no scripts"}));
    EXPECT_TRUE(runs().empty());
}

TEST_F(EventScripts, FailingScriptIsLoggedWithItsWaitStatusAndCountsAsRun) {
    script("channel-delroute.d/fail", "#!/bin/sh\nexit 2\n");
    LogCapture log;
    // A script that fails still counts as run. The logged number is the raw wait status, with the
    // exit code in the second byte: 2 * 256 = 512.
    EXPECT_TRUE(run_script_directory(scriptDirectory + "channel-delroute.d/", ""));
    EXPECT_TRUE(log.contains("Execution return code is 512 (errno #"));
    EXPECT_TRUE(run_event_script("channel-delroute", ""));
    EXPECT_FALSE(log.contains("has no scripts"));
}

// The program ignores SIGPIPE and holds descriptors without close-on-exec; a script sees none of
// that.
TEST_F(EventScripts, ScriptsStartWithDefaultSignalsAndOnlyTheStandardDescriptors) {
    script("tunnel-up.sh",
           "#!/bin/sh\nexec >>\"$EVENT_RECORD\"\n"
           "sed -n 's/^SigIgn:\\t/ignored /p' /proc/$$/status\n"
           "ls -l /proc/$$/fd\n");
    // Flags of 0 leave out close-on-exec, so a plain fork and exec would hand this descriptor on.
    const int held = memfd_create("held-by-the-program", 0);
    ASSERT_GE(held, 0);
    const auto old_pipe = signal(SIGPIPE, SIG_IGN);
    run_event_script("tunnel-up", "");
    signal(SIGPIPE, old_pipe);
    close(held);

    const std::string text = read_file(record_);
    // An inherited ignore of SIGPIPE, signal 13, would set bit 12 and show as 0000000000001000.
    EXPECT_NE(text.find("ignored 0000000000000000\n"), std::string::npos) << text;
    // "l... N -> target": beyond the standard three only the shell's hold on the script itself.
    std::istringstream lines(text);
    int listed = 0;
    for (std::string line; std::getline(lines, line);) {
        const size_t arrow = line.find(" -> ");
        if (arrow == std::string::npos)
            continue;
        ++listed;
        // In "... 3 -> /path" the last blank before the arrow precedes the 3; stoi skips that
        // blank and stops after the digits.
        const int fd = std::stoi(line.substr(line.rfind(' ', arrow - 1)));
        if (fd > STDERR_FILENO) {
            EXPECT_EQ(line.substr(arrow + 4), scriptDirectory + "tunnel-up.sh")
                << "inherited: " << line;
        }
    }
    // Without this the loop would also pass on a listing that was empty or not understood.
    EXPECT_GE(listed, 3) << text;
}

TEST_F(EventScripts, ScriptDirectoryGetsItsSlash) {
    const std::string dir = scriptDirectory;
    set_script_directory(dir.substr(0, dir.size() - 1));
    EXPECT_EQ(scriptDirectory, dir);
    set_script_directory(dir);
    EXPECT_EQ(scriptDirectory, dir);
    script("enable-bondingproxy.sh");
    EXPECT_TRUE(run_event_script("enable-bondingproxy", quote_shell_argument("8080")));
    ASSERT_EQ(runs().size(), 1u);
    EXPECT_EQ(runs()[0].arguments, std::vector<std::string>{"8080"});

    set_script_directory("");
    EXPECT_EQ(scriptDirectory, "/");
    // A missing directory gives false, whereas an event without scripts gives true.
    EXPECT_FALSE(run_script_directory(root_ + "missing.d/", ""));
}

// Inside single quotes only the quote itself is special to the shell, so it is written as close,
// escaped quote, reopen: a'b becomes 'a'\''b'. An empty word must become '' or the argument would
// vanish.
TEST(QuoteShellArgument, Words) {
    const char* const cases[][2] = {
        {"", "''"},
        {"eth0", "'eth0'"},
        {"a'b", "'a'\\''b'"},
        {"''", "''\\'''\\'''"},
        {"$x `y` \"z\"", "'$x `y` \"z\"'"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(quote_shell_argument(in), out) << in;
}

}  // namespace
