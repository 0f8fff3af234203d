/*
 * Turns a named event into a series of shell children that run one at a time. run() checks the
 * directory, collects command lines in queue_ and hands over to execute(), which forks the first
 * and records it with kmr_pid. When that child ends, terminated() is reached through the KMRP
 * bridge and starts the next. pid_ ties these steps together: it is positive from a successful
 * fork until the exit callback, and run() refuses a new event meanwhile. set_path() has to come
 * before run().
 */
#include "framework/kmr_callhook.h"

#include <dirent.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <csignal>
#include <memory>

#include "framework/kmr_bridge.h"
#include "framework/kmr_pid.h"

namespace {

constexpr char kScriptSuffix[] = ".sh";
// sizeof counts the terminating zero, so 4 - 1 leaves the 3 characters of the suffix.
constexpr size_t kScriptSuffixLength = sizeof kScriptSuffix - 1;
constexpr mode_t kWritableByOthers = S_IWGRP | S_IWOTH;
constexpr int kFirstOwnDescriptor = STDERR_FILENO + 1;

// Single quotes keep every character of the path literal; a quote inside becomes '\''.
std::string shell_quoted(const std::string& text) {
    // The result is a single shell word: a'b becomes 'a'\''b'.
    std::string quoted = "'";
    for (char c : text)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// Anyone who may write a hook directory could make the daemon run his script as root.
bool trusted_directory(const std::string& dir, const struct stat& st) {
    if (st.st_uid == 0 && (st.st_mode & kWritableByOthers) == 0)
        return true;
    syslog(LOG_WARNING, "Hook dir '%s' must be owned by root and writable by nobody else",
           dir.c_str());
    return false;
}

// A hook starts clean: exec keeps ignored signals ignored (the framework ignores SIGPIPE), the
// signal mask as it was and every descriptor without close-on-exec. open_max serves kernels
// without close_range.
void reset_for_exec(long open_max) {
    struct sigaction usual {};
    usual.sa_handler = SIG_DFL;
    // Signal numbers start at 1. SIGKILL and SIGSTOP are refused by sigaction, which is harmless
    // because they cannot leave their default anyway.
    for (int s = 1; s < NSIG; ++s)
        sigaction(s, &usual, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // The range runs from 3 to the highest possible number; the loop below is used only when this
    // call fails.
    if (close_range(kFirstOwnDescriptor, ~0U, 0) != 0)
        for (long fd = kFirstOwnDescriptor; fd < open_max; ++fd)
            close(static_cast<int>(fd));
}

}  // namespace

kmr_callhook::kmr_callhook() = default;

kmr_callhook::~kmr_callhook() {
    if (pid_ > 0)
        kmr_pid::instance()->forget_child(pid_);
}

void kmr_callhook::set_path(const std::string& dir) {
    dir_ = dir;
}

bool kmr_callhook::checkpath() {
    struct stat st;
    if (stat(dir_.c_str(), &st) != 0) {
        syslog(LOG_WARNING, "Hook dir '%s' does not exist", dir_.c_str());
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        syslog(LOG_WARNING, "Hook dir '%s' is not a directory", dir_.c_str());
        return false;
    }
    return trusted_directory(dir_, st);
}

bool kmr_callhook::checkfile(const std::string& path) {
    struct stat st;
    // The length test comes first because the subtraction would wrap for a path shorter than the
    // suffix. Four characters also demand at least one before ".sh".
    if (path.size() < 4 ||
        path.compare(path.size() - kScriptSuffixLength, kScriptSuffixLength, kScriptSuffix) != 0)
        return false;
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR) &&
           st.st_uid == 0 && (st.st_mode & kWritableByOthers) == 0;
}

void kmr_callhook::run(const std::string& name, const std::string& a1, const std::string& a2,
                       const std::string& a3) {
    const std::string script = dir_ + "/" + name + kScriptSuffix;
    const std::string subdir = dir_ + "/" + name + ".d";
    // Passed unquoted: the shell splits it at blanks and empty arguments disappear.
    const std::string args = a1 + " " + a2 + " " + a3;
    if (!checkpath())
        return;
    if (pid_ > 0) {
        syslog(LOG_ERR, "Callhook: pid %d already running", pid_);
        return;
    }
    // The set sorts whole command lines, whatever order readdir() delivers. For the event "up" in
    // /h, '/h/up.d/10.sh' comes before '/h/up.sh' because d sorts before s, so the directory's
    // entries run first.
    if (checkfile(script))
        queue_.insert(shell_quoted(script) + " " + args);
    struct stat st;
    if (stat(subdir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && trusted_directory(subdir, st)) {
        const std::unique_ptr<DIR, int (*)(DIR*)> entries(opendir(subdir.c_str()), closedir);
        while (const dirent* entry = entries ? readdir(entries.get()) : nullptr) {
            const std::string path = subdir + "/" + entry->d_name;
            if (checkfile(path))
                queue_.insert(shell_quoted(path) + " " + args);
        }
    }
    // With no acceptable script the queue stays empty: no child starts and the idle callback is
    // not called for this event.
    execute();
}

void kmr_callhook::execute() {
    if (queue_.empty())
        return;
    const std::string command = *queue_.begin();
    const long open_max = sysconf(_SC_OPEN_MAX);
    pid_ = kmr_pid::safe_fork();
    if (pid_ == 0) {
        // _exit: the child must not run the parent's static destructors (which would end the
        // parent's children).
        reset_for_exec(open_max);
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        // Reached only when execl failed, since it does not return otherwise.
        _exit(1);
    }
    if (pid_ > 0)
        kmr_pid::instance()->record_child(pid_, KMRP<kmr_callhook, &kmr_callhook::terminated>,
                                          this);
    else
        syslog(LOG_ERR, "Callhook: cannot fork for '%s': %m", command.c_str());
    // Removed as soon as it was tried, so that terminated() finds the next command at the front.
    queue_.erase(queue_.begin());
}

bool kmr_callhook::busy() const {
    return pid_ > 0;
}

void kmr_callhook::on_idle(void (*callback)(void*), void* arg) {
    idle_ = callback;
    idle_arg_ = arg;
}

void kmr_callhook::terminated(int, int, int) {
    // Reset first, because execute() makes it positive again only if another hook starts.
    // Otherwise the idle callback is due, and it may call run() itself since pid_ no longer blocks
    // that.
    pid_ = -1;
    execute();
    if (pid_ <= 0 && idle_ != nullptr)
        idle_(idle_arg_);
}
