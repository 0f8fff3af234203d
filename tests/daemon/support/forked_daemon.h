// Runs a daemon body in a forked child, so that the framework's signal handlers, interval timer
// and singletons never touch the test process. The child's standard output and error, with its
// syslog lines copied there, come back through a pipe.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

class ForkedDaemon {
  public:
    static constexpr int kTimeoutMs = 20000;

    explicit ForkedDaemon(const std::function<int()>& body) {
        int ends[2];
        if (pipe(ends) != 0)
            return;
        fflush(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(ends[1], STDOUT_FILENO);
            dup2(ends[1], STDERR_FILENO);
            close(ends[0]);
            close(ends[1]);
            openlog("daemon-test", LOG_PERROR, LOG_DAEMON);
            const int status = body();
            fflush(nullptr);
            _exit(status);
        }
        close(ends[1]);
        out_ = ends[0];
    }

    ~ForkedDaemon() {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0)
            close(out_);
    }

    ForkedDaemon(const ForkedDaemon&) = delete;
    ForkedDaemon& operator=(const ForkedDaemon&) = delete;

    // Reads the child's output until it contains text; false when the time runs out first.
    bool wait_for(const std::string& text, int timeout_ms = kTimeoutMs) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (output_.find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() >= until || !read_some(50))
                return output_.find(text) != std::string::npos;
        }
        return true;
    }

    void signal(int sig) const { kill(pid_, sig); }

    // Waits for the child's end (SIGKILL after the time limit) and returns its wait status.
    int wait(int timeout_ms = kTimeoutMs) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        int status = -1;
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() >= until)
                kill(pid_, SIGKILL);
            read_some(20);
        }
        reaped_ = true;
        while (read_some(0)) {
        }
        return status;
    }

    const std::string& output() const { return output_; }
    pid_t pid() const { return pid_; }

  private:
    // False at end of file or error; true when data came or the wait timed out.
    bool read_some(int timeout_ms) {
        pollfd p{out_, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) <= 0)
            return timeout_ms > 0;
        char buf[4096];
        const ssize_t n = read(out_, buf, sizeof buf);
        if (n <= 0)
            return false;
        output_.append(buf, static_cast<size_t>(n));
        return true;
    }

    pid_t pid_ = -1;
    int out_ = -1;
    bool reaped_ = false;
    std::string output_;
};

// A line from the child to the test, written at once (no stdio buffer to lose on exit).
inline void say(const std::string& text) {
    const std::string line = text + "\n";
    if (write(STDOUT_FILENO, line.data(), line.size()) < 0)
        _exit(99);
}
