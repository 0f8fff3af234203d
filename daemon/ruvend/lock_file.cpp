#include "ruvend/lock_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>

#include "ruvend/bbu_config.h"

namespace {

constexpr size_t kMaxPidBytes = 32;
constexpr mode_t kFileMode = 0644;

}  // namespace

// A pid that names a live process is the lock of an instance that predates the file lock or
// runs on a file system without one; the exclusive file lock settles two starters racing.
lock_file::lock_file(const std::string& path) : path_(path) {
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kFileMode);
    if (fd_ < 0)
        throw std::runtime_error("Cannot open lock file '" + path + "': " + strerror(errno));
    const int other = read_pid(fd_);
    if (flock(fd_, LOCK_EX | LOCK_NB) != 0 ||
        (other > 0 && other != getpid() && kill(other, 0) == 0)) {
        close(fd_);
        fd_ = -1;
        throw std::runtime_error("Lock file '" + path + "' already exists");
    }
    owned_ = true;
    pid_ = getpid();
    const std::string text = std::to_string(pid_);
    if (ftruncate(fd_, 0) != 0 ||
        pwrite(fd_, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
        const std::string reason = strerror(errno);
        unlink(path.c_str());
        close(fd_);
        throw std::runtime_error("Cannot write lock file '" + path + "': " + reason);
    }
}

lock_file::~lock_file() {
    if (owned_ && pid_ > 0) {
        const int again = open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (again >= 0) {
            if (read_pid(again) == pid_ && pid_ == getpid())
                unlink(path_.c_str());
            close(again);
        }
    }
    if (fd_ >= 0)
        close(fd_);
}

// A pid above 0, else -1: garbage and an empty file count as no pid.
int lock_file::read_pid(int fd) {
    char text[kMaxPidBytes + 1];
    const ssize_t n = pread(fd, text, kMaxPidBytes, 0);
    if (n <= 0)
        return -1;
    text[n] = '\0';
    int64_t pid;
    if (!read_number(text, pid) || pid <= 0 || pid > INT32_MAX)
        return -1;
    return static_cast<int>(pid);
}
