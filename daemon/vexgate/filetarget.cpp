/*
 * Sends each message to target::update, which writes to the open log file, after checking whether
 * the file has outgrown its limit. Rotation closes the file, gives it a time-stamped name, opens a
 * fresh one under the original path and then removes the oldest rotated files. The descriptor fd
 * is shared with the base class, so rotate must leave it reopened before update passes the message
 * on.
 */
#include "filetarget.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <set>

#include "gatewayconfig.h"

namespace vxg {

filetarget::filetarget(const std::string& path, const std::string& max_size,
                       const std::string& keep, const std::string&)
    : path_(path) {
    // An empty path opens no file and leaves both limits at 0.
    if (path_.empty())
        return;
    // A limit of 0, also the result for text without a number, turns off rotation; a keep count of
    // 0 keeps every rotated file.
    max_size_ = decimal(max_size);
    keep_ = decimal(keep);
    open_file();
}

void filetarget::open_file() {
    fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        syslog(LOG_ERR, "filetarget: failed to open file '%s': %m", path_.c_str());
}

void filetarget::update(message* msg) {
    // The check comes before the write and is strict. With a limit of 1000, a file of exactly 1000
    // bytes still takes one more message and is rotated at the next one.
    struct stat st {};
    if (max_size_ > 0 && stat(path_.c_str(), &st) == 0 && st.st_size > max_size_)
        rotate();
    target::update(msg);
}

void filetarget::rotate() {
    syslog(LOG_INFO, "filetarget: rotating file '%s'", path_.c_str());
    char stamp[32];
    const time_t now = time(nullptr);
    tm local{};
    strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%S", localtime_r(&now, &local));
    if (fd > 0)
        ::close(fd);
    fd = -1;
    // link() refuses an existing name, so a second rotation in the same second takes the next
    // numbered name instead of overwriting the first one.
    const std::string base = path_ + "-" + stamp;
    // The old name is removed only after the new link exists. If no link can be made, the data
    // stays under the original path and open_file goes on appending to it.
    bool moved = link(path_.c_str(), base.c_str()) == 0;
    for (int n = 1; !moved && errno == EEXIST && n <= kMaxSameSecondRotations; ++n) {
        char suffix[8];
        std::snprintf(suffix, sizeof suffix, "%02d", n);
        moved = link(path_.c_str(), (base + suffix).c_str()) == 0;
    }
    if (moved)
        unlink(path_.c_str());
    else
        syslog(LOG_ERR, "filetarget: cannot rotate '%s': %m", path_.c_str());
    open_file();
    if (keep_ > 0)
        prune();
}

// For the path "a.log", "a.log-12T34" matches, while "a.log-old" and the bare "a.log-" do not.
// This keeps prune away from neighbouring files.
bool filetarget::is_rotated(const std::string& candidate) const {
    const std::string prefix = path_ + "-";
    if (candidate.size() <= prefix.size() || candidate.compare(0, prefix.size(), prefix) != 0)
        return false;
    for (size_t i = prefix.size(); i < candidate.size(); ++i) {
        const char c = candidate[i];
        if ((c < '0' || c > '9') && c != 'T')
            return false;
    }
    return true;
}

void filetarget::prune() {
    const std::filesystem::path file(path_);
    const std::filesystem::path dir = file.has_parent_path() ? file.parent_path() : ".";
    syslog(LOG_DEBUG, "filetarget: Checking for files in '%s'", dir.c_str());
    std::set<std::string> rotated;
    int entries = 0;
    // With an error code, a directory that cannot be opened gives no entries instead of an
    // exception.
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
        // Compared as the target's own path spells it, also when it has no directory part.
        const std::string candidate =
            file.has_parent_path() ? entry.path().string() : entry.path().filename().string();
        if (++entries == 1)
            syslog(LOG_DEBUG, "i = 1: %s", entry.path().c_str());
        if (is_rotated(candidate))
            rotated.insert(candidate);
    }
    syslog(LOG_DEBUG, "filetarget: found i = %d", entries);
    syslog(LOG_DEBUG, "filetarget: found %d old log files", static_cast<int>(rotated.size()));
    // The set sorts by name, and the stamp runs from year to second, so the first entry is the
    // oldest; a numbered name sorts right after its plain one. With 5 files and a keep count of 3,
    // the first 2 go.
    while (rotated.size() > static_cast<size_t>(keep_)) {
        const std::string oldest = *rotated.begin();
        syslog(LOG_INFO, "filetarget: removing old log file '%s'", oldest.c_str());
        struct stat st {};
        if (stat(oldest.c_str(), &st) == 0)
            unlink(oldest.c_str());
        rotated.erase(rotated.begin());
    }
}

}  // namespace vxg
