// Sends one descriptor of the test process (standard output or error) to a memory file for the
// object's lifetime.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <string>

class FdCapture {
  public:
    explicit FdCapture(int fd) : fd_(fd), saved_(dup(fd)), file_(memfd_create("capture", 0)) {
        fflush(nullptr);
        dup2(file_, fd_);
    }
    ~FdCapture() {
        fflush(nullptr);
        dup2(saved_, fd_);
        close(saved_);
        close(file_);
    }
    FdCapture(const FdCapture&) = delete;
    FdCapture& operator=(const FdCapture&) = delete;

    std::string text() const {
        fflush(nullptr);
        std::string all;
        char buf[4096];
        ssize_t n;
        for (off_t at = 0; (n = pread(file_, buf, sizeof buf, at)) > 0; at += n)
            all.append(buf, static_cast<size_t>(n));
        return all;
    }

  private:
    int fd_;
    int saved_;
    int file_;
};
