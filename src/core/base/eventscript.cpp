#include "base/eventscript.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <memory>
#include <vector>

#include "base/log.h"

std::string scriptDirectory;

namespace {

constexpr char kShell[] = "/bin/sh";
constexpr int kFirstOwnDescriptor = STDERR_FILENO + 1;
// What the child reports when the shell cannot be run, as system() does.
constexpr int kShellMissingExit = 127;

// Runs after fork in a program with threads: only async-signal-safe calls. exec keeps ignored
// signals ignored (the program ignores SIGPIPE), the mask of the forking thread and every
// descriptor without close-on-exec; a script gets none of them. open_max serves kernels without
// close_range.
void reset_for_exec(long open_max) {
    struct sigaction usual {};
    usual.sa_handler = SIG_DFL;
    for (int s = 1; s < NSIG; ++s)
        sigaction(s, &usual, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (close_range(kFirstOwnDescriptor, ~0U, 0) != 0)
        for (long fd = kFirstOwnDescriptor; fd < open_max; ++fd)
            close(static_cast<int>(fd));
}

// /bin/sh -c command; the wait status like system(), -1 when the fork or the wait failed.
int run_shell(const std::string& command) {
    const char* const argv[] = {"sh", "-c", command.c_str(), nullptr};
    const long open_max = sysconf(_SC_OPEN_MAX);
    const pid_t child = fork();
    if (child < 0)
        return -1;
    if (child == 0) {
        reset_for_exec(open_max);
        execv(kShell, const_cast<char* const*>(argv));
        _exit(kShellMissingExit);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    return status;
}

// Only regular files (after following links) that the process may execute are scripts: a
// directory or a link to one is never handed to the shell.
bool is_script(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

void run_script(const std::string& path, const std::string& arguments) {
    execute_command(quote_shell_argument(path) + " " + arguments);
}

}  // namespace

void set_script_directory(const std::string& path) {
    scriptDirectory = path;
    if (scriptDirectory.empty() || scriptDirectory.back() != '/')
        scriptDirectory += '/';
}

std::string quote_shell_argument(const std::string& text) {
    std::string word = "'";
    for (const char c : text) {
        if (c == '\'')
            word += "'\\''";
        else
            word += c;
    }
    return word + "'";
}

bool run_event_script(const std::string& event, const std::string& arguments) {
    const std::string base = scriptDirectory + event;
    bool ran = false;
    if (is_script(base + ".sh")) {
        run_script(base + ".sh", arguments);
        ran = true;
    }
    if (run_script_directory(base + ".d/", arguments))
        ran = true;
    if (!ran)
        LOG(logging::kWarning, "{} event has no scripts", event);
    return true;
}

bool run_script_directory(const std::string& directory, const std::string& arguments) {
    std::vector<std::string> names;
    {
        const std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(directory.c_str()), closedir);
        if (!dir)
            return false;
        while (const dirent* entry = readdir(dir.get()))
            names.emplace_back(entry->d_name);
    }
    std::sort(names.begin(), names.end());  // bytewise: char traits compare as unsigned char
    int count = 0;
    for (const std::string& name : names) {
        const std::string path = directory + name;
        if (!is_script(path))
            continue;
        run_script(path, arguments);
        ++count;
    }
    return count > 0;
}

void execute_command(const std::string& command) {
    LOG(logging::kInfo, "Executing {}", command);
    const int result = run_shell(command);
    const int error = errno;
    if (result != 0)
        LOG(logging::kInfo, "Execution return code is {} (errno #{})", result, error);
}
