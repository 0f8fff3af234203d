// The event loop's set of descriptors watched for reading, each with its callback.
#pragma once

#include <sys/select.h>

#include <deque>
#include <map>

#include "framework/kmr_export.h"

class kmr_fd {
  public:
    struct fd_entry {
        fd_entry(int fd, void (*callback)(int, void*), void* arg)
            : fd(fd), callback2(callback), arg(arg) {}
        fd_entry(int fd, void (*callback)(int, void*, void*), void* arg, void* object)
            : fd(fd), callback3(callback), arg(arg), object(object) {}

        int fd;
        void (*callback2)(int fd, void* arg) = nullptr;
        void (*callback3)(int fd, void* arg, void* object) = nullptr;
        void* arg = nullptr;
        void* object = nullptr;
    };

    kmr_fd();
    kmr_fd(const kmr_fd&) = delete;
    kmr_fd& operator=(const kmr_fd&) = delete;

    // 0, or -1 when the descriptor is registered already or outside 0..FD_SETSIZE-1.
    KMR_EXPORT int add_fd(int fd, void (*callback)(int, void*, void*), void* arg, void* object);
    KMR_EXPORT int add_fd(int fd, void (*callback)(int, void*), void* arg);
    // Also withdraws the descriptor from the dispatch queue: its callback never runs afterwards.
    // Descriptor 0 counts as none.
    KMR_EXPORT void remove_fd(int fd);
    // Drops every registration except the internal pipe.
    KMR_EXPORT void clear_fd();
    KMR_EXPORT bool find_fd(int fd);
    // Reads until len bytes or end of file, repeating reads that a signal interrupted; returns the
    // byte count or -1.
    KMR_EXPORT static int fd_read(int fd, void* buf, unsigned len);

  private:
    friend class kmr_daemon;

    int insert_fd(fd_entry& entry);
    // One loop step: runs at most one callback.
    void poll();
    void update_poll_set();
    void drop(int fd);

    std::map<int, fd_entry> registered_;
    // Descriptors the last wait reported ready and not yet dispatched; each is in registered_.
    std::deque<int> ready_;
    fd_set set_;
    int maxfd_ = 0;
    int pipe_read_ = 0;
    int pipe_write_ = 0;
};
