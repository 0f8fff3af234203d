/*
 * Waits for readable descriptors with select() and runs one callback per poll(). registered_ holds
 * the callbacks, set_ mirrors its keys for select(), and ready_ queues what the last wait found.
 * insert_fd() and drop() keep them in step, so a callback may add or remove descriptors, its own
 * included.
 */
#include "framework/kmr_fd.h"

#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

kmr_fd::kmr_fd() {
    FD_ZERO(&set_);
}

int kmr_fd::add_fd(int fd, void (*callback)(int, void*, void*), void* arg, void* object) {
    fd_entry entry(fd, callback, arg, object);
    return insert_fd(entry);
}

int kmr_fd::add_fd(int fd, void (*callback)(int, void*), void* arg) {
    fd_entry entry(fd, callback, arg);
    return insert_fd(entry);
}

int kmr_fd::insert_fd(fd_entry& entry) {
    // FD_SET with a number outside this range would write beyond set_.
    if (entry.fd < 0 || entry.fd >= FD_SETSIZE) {
        syslog(LOG_ERR, "Cannot watch descriptor %d: select() takes 0 to %d only", entry.fd,
               FD_SETSIZE - 1);
        return -1;
    }
    if (registered_.count(entry.fd) != 0)
        return -1;
    // Removal does not lower this; a bound that is too high only makes select() examine more bits.
    maxfd_ = std::max(maxfd_, entry.fd);
    FD_SET(entry.fd, &set_);
    registered_.emplace(entry.fd, entry);
    return 0;
}

void kmr_fd::drop(int fd) {
    FD_CLR(fd, &set_);
    registered_.erase(fd);
    // Keeps every queued descriptor registered, which the at() in poll() relies on.
    std::erase(ready_, fd);
}

void kmr_fd::remove_fd(int fd) {
    if (fd >= 1 && fd < FD_SETSIZE)
        drop(fd);
}

void kmr_fd::clear_fd() {
    for (auto it = registered_.begin(); it != registered_.end();) {
        // Advance before drop(), because erasing the element invalidates its iterator.
        const int fd = (it++)->first;
        if (fd != pipe_read_ && fd != pipe_write_)
            drop(fd);
    }
}

bool kmr_fd::find_fd(int fd) {
    return registered_.count(fd) != 0;
}

int kmr_fd::fd_read(int fd, void* buf, unsigned len) {
    unsigned done = 0;
    while (done < len) {
        const ssize_t n = read(fd, static_cast<char*>(buf) + done, len - done);
        // End of file returns what has arrived, so a request for 10 bytes may yield 4.
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        done += static_cast<unsigned>(n);
    }
    return static_cast<int>(done);
}

void kmr_fd::poll() {
    // Waits only when the last round is used up. With 5 and 7 ready, this call serves 5 and the
    // next serves 7 without select(), so a busy descriptor cannot starve the others.
    while (ready_.empty()) {
        // select() overwrites the set it is given, so it gets a copy.
        fd_set readable = set_;
        // No timeout: the 250 ms alarm interrupts the wait or leaves a byte in the internal pipe.
        if (select(maxfd_ + 1, &readable, nullptr, nullptr, nullptr) < 0) {
            if (errno == EBADF)
                update_poll_set();
            else if (errno != EINTR)
                syslog(LOG_ERR, "select: %m\n");
            // Back to the event loop, which checks its signal flags before the next wait.
            return;
        }
        for (const auto& [fd, entry] : registered_)
            if (FD_ISSET(fd, &readable))
                ready_.push_back(fd);
    }
    const int fd = ready_.front();
    ready_.pop_front();
    // A copy: the callback may remove its own registration.
    const fd_entry entry = registered_.at(fd);
    if (entry.callback2)
        entry.callback2(fd, entry.arg);
    if (entry.callback3)
        entry.callback3(fd, entry.arg, entry.object);
}

// A descriptor was closed behind the set's back: forget every one that is no longer open.
void kmr_fd::update_poll_set() {
    struct stat st;
    for (auto it = registered_.begin(); it != registered_.end();) {
        const int fd = (it++)->first;
        if (fstat(fd, &st) != 0)
            drop(fd);
    }
    // The map is ordered, so its last key is the highest descriptor.
    maxfd_ = registered_.empty() ? 0 : registered_.rbegin()->first;
}
