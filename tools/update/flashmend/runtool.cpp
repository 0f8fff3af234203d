/*
 * Starts a program found through PATH, optionally draining its error output through a pipe, then
 * reaps it and folds every outcome into one status number. The order in runTool is fixed: the
 * parent gives up its write end before reading, or the end of the pipe would not show, and it
 * reads to the end before waiting, or a child blocked on a full pipe would not exit.
 */
#include "runtool.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace {

constexpr int kNotStarted = 127;
constexpr int kSignalBase = 128;
// Error output past the first line is read and dropped, so a chatty tool cannot fill memory.
constexpr size_t kMaxErrorLine = 1024;

// Keeps reading after the line is complete, up to the end of the pipe; the rest is discarded so
// the child can go on writing. A carriage return ends the line as well as a newline.
void readFirstLine(int fd, std::string& line) {
    char chunk[4096];
    bool lineDone = false;
    ssize_t got;
    while ((got = ::read(fd, chunk, sizeof chunk)) != 0) {
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            break;
        for (ssize_t i = 0; i < got && !lineDone; ++i) {
            if (chunk[i] == '\n' || chunk[i] == '\r')
                lineDone = true;
            else if (line.size() < kMaxErrorLine)
                line += chunk[i];
        }
    }
}

int waitStatus(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return kNotStarted;
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    // A child killed by signal 9 gives 128 + 9 = 137.
    return kSignalBase + WTERMSIG(status);
}

}  // namespace

ToolResult runTool(const std::vector<std::string>& arguments, bool captureErrors) {
    ToolResult result;
    std::vector<char*> words;
    for (const std::string& word : arguments)
        words.push_back(const_cast<char*>(word.c_str()));
    words.push_back(nullptr);

    int errors[2] = {-1, -1};
    if (captureErrors && pipe2(errors, O_CLOEXEC) < 0) {
        result.status = kNotStarted;
        result.firstErrorLine = std::strerror(errno);
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    // The duplicate on descriptor 2 loses the close-on-exec flag, while both original pipe ends
    // close when the program starts.
    if (captureErrors)
        posix_spawn_file_actions_adddup2(&actions, errors[1], STDERR_FILENO);
    pid_t pid = 0;
    int spawned = posix_spawnp(&pid, words[0], &actions, nullptr, words.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (captureErrors)
        ::close(errors[1]);
    if (spawned != 0) {
        result.status = kNotStarted;
        result.firstErrorLine = std::string(arguments[0]) + ": " + std::strerror(spawned);
    } else {
        if (captureErrors)
            readFirstLine(errors[0], result.firstErrorLine);
        result.status = waitStatus(pid);
    }
    if (captureErrors)
        ::close(errors[0]);
    return result;
}
