// The gateway program started as a child process, its standard output and error collected by a
// thread so that the child never waits for the test to read.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "child_wait.h"
#include "wait_until.h"

class GatewayProcess {
  public:
    explicit GatewayProcess(std::vector<std::string> args) {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0)
            return;
        std::vector<char*> argv = exec_words(args);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(ends[1], STDOUT_FILENO);
            dup2(ends[1], STDERR_FILENO);
            // A small quarantine keeps the resident size a measure of what the program holds.
            setenv("ASAN_OPTIONS", "quarantine_size_mb=1:detect_leaks=0", 1);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(ends[1]);
        out_ = ends[0];
        reader_ = std::thread([this] { collect(); });
    }

    ~GatewayProcess() {
        end_child(pid_, status_);
        reader_.join();
        close(out_);
    }

    GatewayProcess(const GatewayProcess&) = delete;
    GatewayProcess& operator=(const GatewayProcess&) = delete;

    bool wait_for(const std::string& text,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        return wait_until([&] { return output().find(text) != std::string::npos; }, timeout);
    }

    size_t count(const std::string& text) const {
        const std::string all = output();
        size_t n = 0;
        for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1))
            ++n;
        return n;
    }

    std::string output() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return output_;
    }

    void signal(int sig) const { kill(pid_, sig); }

    // The exit status once the child has ended within the timeout; by then the reader has also
    // taken what the child wrote last, unless something the child left running keeps the pipe.
    std::optional<int> exit_status(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        const std::optional<int> status = wait_for_child(pid_, status_, timeout);
        if (!status || !WIFEXITED(*status))
            return std::nullopt;
        wait_until([&] { return outputEnded_.load(); }, kOutputDrainTimeout);
        return WEXITSTATUS(*status);
    }

    pid_t pid() const { return pid_; }

  private:
    void collect() {
        char buf[4096];
        ssize_t n;
        while ((n = read(out_, buf, sizeof buf)) > 0) {
            std::lock_guard<std::mutex> lock(mutex_);
            output_.append(buf, static_cast<size_t>(n));
        }
        outputEnded_ = true;
    }

    static constexpr std::chrono::seconds kOutputDrainTimeout{2};

    pid_t pid_ = -1;
    int out_ = -1;
    std::optional<int> status_;
    mutable std::mutex mutex_;
    std::string output_;
    std::atomic<bool> outputEnded_{false};
    std::thread reader_;
};
