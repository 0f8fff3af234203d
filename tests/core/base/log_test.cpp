/*
 * Exercises the logging outputs: callbacks, files and the reports about outputs that fail. A test
 * attaches an output under a name or path with a verbosity cut-off, logs through LOG, removes the
 * output and then looks at what arrived. The registered outputs are shared logging state, so a
 * test that adds one should also remove it, or show that it was dropped. Text sent to standard
 * error is observed by pointing the descriptor at a temporary file.
 */
#include "base/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "log_capture.h"

namespace {

// A file that cannot be opened gives an empty string, so a check that some text is absent proves
// little unless another check finds text that is present.
std::string slurp(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The process id keeps test processes that run at the same time apart. Within one process the
// names must differ.
std::string temp_path(const char* name) {
    return ::testing::TempDir() + name + std::to_string(getpid());
}

TEST(Log, CallbackOutputHonoursItsCutOff) {
    // The cut-off is inclusive: with 3, verbosity 3 passes and 4 does not. Errors and warnings
    // have lower values than info, so they pass an info cut-off.
    LogCapture detail(3);
    LogCapture info(logging::kInfo);
    LOG(logging::kError, "error {}", 1);
    LOG(logging::kInfo, "info {}", 2);
    LOG(3, "detail {}", 3);
    LOG(4, "too detailed");
    EXPECT_EQ(detail.lines(), (std::vector<std::string>{"error 1", "info 2", "detail 3"}));
    EXPECT_EQ(info.lines(), (std::vector<std::string>{"error 1", "info 2"}));
}

TEST(Log, PreambleCarriesThreadNameSourceAndLine) {
    logging::Message seen{};
    logging::add_callback("preamble", logging::kInfo, [&](const logging::Message& m) { seen = m; });
    // The name is set on a thread of its own so that the main thread keeps its name. join() ends
    // the logging before seen is read.
    std::thread([] {
        logging::set_thread_name("worker");
        LOG(logging::kWarning, "from worker");
    }).join();
    // The callback holds a reference to the local seen and must be gone before this function
    // returns.
    logging::remove_callback("preamble");
    EXPECT_EQ(seen.message, "from worker");
    EXPECT_EQ(seen.verbosity, logging::kWarning);
    EXPECT_NE(seen.preamble.find("[worker"), std::string::npos) << seen.preamble;
    EXPECT_NE(seen.preamble.find("log_test.cpp:"), std::string::npos) << seen.preamble;
    EXPECT_NE(seen.preamble.find("WARN|"), std::string::npos) << seen.preamble;
}

TEST(Log, FileOutputTruncatesOrAppends) {
    const std::string path = temp_path("log-file-");
    { std::ofstream(path) << "old line\n"; }
    ASSERT_TRUE(logging::add_file(path, /*truncate=*/false, 2));
    LOG(2, "appended");
    LOG(3, "filtered");
    // The output is removed before the file is read, so the checks do not depend on when its text
    // is written through.
    ASSERT_TRUE(logging::remove_file(path));
    LOG(0, "after removal");
    std::string text = slurp(path);
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(text.rfind("old line\n", 0), 0u) << text;
    EXPECT_NE(text.find("appended"), std::string::npos);
    EXPECT_EQ(text.find("filtered"), std::string::npos);
    EXPECT_EQ(text.find("after removal"), std::string::npos);

    ASSERT_TRUE(logging::add_file(path, /*truncate=*/true, 0));
    LOG(0, "fresh");
    logging::remove_file(path);
    text = slurp(path);
    EXPECT_EQ(text.find("old line"), std::string::npos);
    EXPECT_NE(text.find("fresh"), std::string::npos);
    unlink(path.c_str());
}

// Standard error goes to a file for the lifetime of the object.
class StderrCapture {
  public:
    StderrCapture() : path_(temp_path("log-stderr-")) {
        saved_ = dup(STDERR_FILENO);
        // The copy made by dup2() does not inherit O_CLOEXEC, and it keeps the file open after fd
        // is closed.
        const int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        dup2(fd, STDERR_FILENO);
        close(fd);
    }
    ~StderrCapture() {
        restore();
        unlink(path_.c_str());
    }
    // Ends the capture before reading, so later output, including test failures, reaches the real
    // standard error again.
    std::string text() {
        restore();
        return slurp(path_);
    }

  private:
    // Runs from both text() and the destructor; the -1 makes the second call do nothing, so the
    // saved descriptor is closed once.
    void restore() {
        if (saved_ < 0)
            return;
        dup2(saved_, STDERR_FILENO);
        close(saved_);
        saved_ = -1;
    }
    std::string path_;
    int saved_;
};

size_t occurrences(const std::string& text, const std::string& what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++count;
    return count;
}

TEST(Log, FailingOutputIsReportedOnceAndDropped) {
    LogCapture capture(logging::kInfo);
    StderrCapture err;
    // /dev/full opens normally but fails writes with "no space left", so the error appears at the
    // first message and not in add_file().
    ASSERT_TRUE(logging::add_file("/dev/full", false, logging::kInfo));
    EXPECT_NO_THROW(LOG(logging::kInfo, "into a full disk"));
    EXPECT_NO_THROW(LOG(logging::kInfo, "and again"));
    EXPECT_FALSE(logging::remove_file("/dev/full")) << "the failed output is still there";
    logging::add_callback("throwing", logging::kInfo,
                          [](const logging::Message&) { throw std::runtime_error("broken"); });
    EXPECT_NO_THROW(LOG(logging::kInfo, "to a broken callback"));
    EXPECT_NO_THROW(LOG(logging::kInfo, "and again"));
    EXPECT_FALSE(logging::remove_callback("throwing"));
    const std::string text = err.text();
    EXPECT_EQ(occurrences(text, "Log output /dev/full failed"), 1u) << text;
    EXPECT_EQ(occurrences(text, "Log output throwing failed and is dropped: broken"), 1u) << text;
    // The other outputs carried on.
    EXPECT_EQ(capture.lines().size(), 4u);
}

TEST(Log, FileOutputIsCloseOnExec) {
    const std::string path = temp_path("log-cloexec-");
    ASSERT_TRUE(logging::add_file(path, true, logging::kInfo));
    int found = 0, inherited = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        if (std::filesystem::read_symlink(entry.path(), error) != path)
            continue;
        ++found;
        // Entries in /proc/self/fd are named by descriptor number, and their links point to the
        // open file. The count in found guards against a pass in which no descriptor matched.
        if ((fcntl(std::stoi(entry.path().filename()), F_GETFD) & FD_CLOEXEC) == 0)
            ++inherited;
    }
    logging::remove_file(path);
    unlink(path.c_str());
    EXPECT_EQ(found, 1) << "descriptors open on " << path;
    EXPECT_EQ(inherited, 0);
}

TEST(Log, UnopenableFileIsReported) {
    LogCapture capture;
    // /dev/null is not a directory, so this open fails even for root.
    EXPECT_FALSE(logging::add_file("/dev/null/x.log", true, 0));
    EXPECT_TRUE(capture.contains("/dev/null/x.log"));
    EXPECT_FALSE(logging::remove_file("/dev/null/x.log"));
    // A missing directory is not created.
    const std::string missing = temp_path("log-missing-dir-");
    EXPECT_FALSE(logging::add_file(missing + "/x.log", true, 0));
    EXPECT_TRUE(capture.contains(missing));
    EXPECT_NE(access(missing.c_str(), F_OK), 0);
}

TEST(Log, DisabledVerbosityDoesNotFormat) {
    int evaluated = 0;
    auto count = [&] { return ++evaluated; };
    // LOG must skip its arguments along with the formatting when no output wants the message, so
    // arguments should not carry side effects that the program needs.
    LOG(logging::kMaxVerbosity + 1, "{}", count());
    EXPECT_EQ(evaluated, 0);
}

}  // namespace
