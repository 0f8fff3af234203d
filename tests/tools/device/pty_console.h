// A console program on the slave side of a pseudo terminal, typed at and read from the master.
#pragma once

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

// Lets a test act as the person at a terminal. The constructor starts the program with forkpty,
// type() sends keys, and wait_for() and wait_exit() both pull output through read_some() into
// screen_, which keeps the whole session. seen_ marks how far wait_for() has matched, so calls
// have to follow the order in which the texts appear. The destructor kills and reaps a program
// that wait_exit() has not collected.
class PtyConsole {
  public:
    explicit PtyConsole(const std::vector<std::string>& argv) {
        pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
        if (pid_ == 0) {
            // A dumb terminal keeps cursor sequences out of the text being searched, and the empty
            // INPUTRC keeps a user's readline bindings out of the test.
            setenv("TERM", "dumb", 1);
            setenv("INPUTRC", "/dev/null", 1);
            std::vector<char*> words;
            for (const std::string& a : argv)
                words.push_back(const_cast<char*>(a.c_str()));
            words.push_back(nullptr);
            execv(words[0], words.data());
            _exit(127);
        }
    }
    ~PtyConsole() {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0)
            close(master_);
    }
    PtyConsole(const PtyConsole&) = delete;
    PtyConsole& operator=(const PtyConsole&) = delete;

    void type(const std::string& keys) {
        if (write(master_, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size()))
            _exit(98);
    }
    // Reads the terminal until text appeared after what was read before; false on time-out.
    bool wait_for(const std::string& text, int timeout_ms = 10000) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            const size_t at = screen_.find(text, seen_);
            if (at != std::string::npos) {
                // After ">> " is found at 0, seen_ is 3, so the next wait for ">> " needs a second
                // prompt.
                seen_ = at + text.size();
                return true;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !read_some(static_cast<int>(left.count())))
                return false;
        }
    }
    // The exit status, or -1 when the program did not exit normally in time.
    int wait_exit(int timeout_ms = 10000) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        int status = 0;
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() >= until) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                reaped_ = true;
                return -1;
            }
            // Reading while waiting keeps the program from blocking on a full terminal buffer.
            read_some(20);
        }
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    const std::string& screen() const { return screen_; }

  private:
    // A time-out still counts as true, leaving the caller to check its own clock; false for a
    // positive time means that the read failed or hit the end, as when the program has closed the
    // terminal.
    bool read_some(int timeout_ms) {
        pollfd p{master_, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) != 1)
            return timeout_ms > 0 ? true : false;
        char buf[4096];
        const ssize_t n = read(master_, buf, sizeof buf);
        if (n <= 0)
            return false;
        screen_.append(buf, static_cast<size_t>(n));
        return true;
    }

    pid_t pid_ = -1;
    int master_ = -1;
    bool reaped_ = false;
    std::string screen_;
    size_t seen_ = 0;
};
