/*
 * Walks the numeric directories of /proc and compares the target of descriptor 0 in each with the
 * device path. status() chains the steps: find() yields a descriptor path, getpid() cuts the PID
 * out of it and getname() looks up that process. No result is kept between calls, so each status()
 * scans afresh.
 */
#include "ledconsole/led_console.h"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <vector>

#include "ledconsole/ledconsole.h"

namespace fs = std::filesystem;

namespace {

constexpr char kStandardInput[] = "0";

// A process that ended between the listing of /proc and the look at its descriptors.
bool process_gone(const std::error_code& error) {
    return error.value() == ENOENT || error.value() == ESRCH;
}

}  // namespace

led_console::led_console(const std::string& device)
    : device_(device), pattern_("^[0-9]+$", std::regex::ECMAScript) {}

led_console::~led_console() = default;

std::string led_console::find() {
    for (fs::directory_iterator it(proc_), end; it != end; ++it) {
        std::error_code error;
        const std::string name = it->path().filename().string();
        // Entries such as "self" or "meminfo" fail the pattern, so only PID directories are looked
        // into.
        if (!it->is_directory(error) || error || !std::regex_match(name, pattern_))
            continue;
        const std::string fd_dir = proc_ + name + "/fd";
        if (holds_device(fd_dir))
            return fd_dir + "/" + kStandardInput;
    }
    return "";
}

bool led_console::holds_device(const std::string& fd_dir) {
    std::error_code error;
    fs::directory_iterator it(fd_dir, error);
    // An error from opening the directory skips the loop, and one from increment() ends it, so
    // both reach the check after it.
    for (const fs::directory_iterator end; !error && it != end; it.increment(error)) {
        std::error_code entry_error;
        if (it->path().filename() != kStandardInput || !it->is_symlink(entry_error) || entry_error)
            continue;
        // The link shows the resolved path of the open file, so device_ has to name the real node,
        // not a symlink to it.
        const fs::path target = fs::read_symlink(it->path(), entry_error);
        if (!entry_error && target == device_)
            return true;
    }
    if (error && !process_gone(error))
        throw fs::filesystem_error("cannot read descriptors", fd_dir, error);
    return false;
}

std::string led_console::getpid(const std::string& path) {
    std::vector<std::string> words;
    tokenize(path, words, "/");
    // "/proc/123/fd/0" splits into proc, 123, fd and 0, which puts the PID at index 1; an empty
    // path gives no words.
    return words.size() < 3 ? "" : words[1];
}

std::string led_console::getname(const std::string& pid) {
    std::ifstream in(proc_ + pid + "/status");
    for (std::string key, value; in >> key >> value;) {
        // A prefix test, because the key is read together with its colon.
        if (key.rfind("Name", 0) == 0)
            return value;
    }
    return "";
}

std::string led_console::status() {
    std::string path;
    try {
        path = find();
    } catch (const std::exception&) {
        return "";
    }
    const std::string pid = getpid(path);
    return pid.empty() ? "" : getname(pid);
}
