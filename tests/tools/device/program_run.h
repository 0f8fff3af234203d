// Runs a program of the project as a child process: arguments, extra environment, standard
// input from a text, standard output and error captured, killed after a time limit.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

// Runs one program to its end and returns everything it left behind. run_program forks, ties the
// child's standard streams to three pipes, writes the input in full, then polls both output pipes
// until they reach end of file or the time limit passes. Only then does it reap the child, so the
// exit code, the captured text and the elapsed seconds in ProgramRun belong together.
struct ProgramRun {
    int exit_code = -1;  // -1: did not exit normally
    std::string out;
    std::string err;
    double seconds = 0;
};

inline ProgramRun run_program(const std::vector<std::string>& argv,
                              const std::vector<std::string>& env = {},
                              const std::string& input = "", int timeout_ms = 15000) {
    ProgramRun run;
    int in[2], out[2], err[2];
    if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0)
        return run;
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        // The child must drop its own copy of in[1] too, or its standard input would never reach
        // end of file.
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
            close(fd);
        for (const std::string& e : env)
            putenv(const_cast<char*>(e.c_str()));
        std::vector<char*> words;
        for (const std::string& a : argv)
            words.push_back(const_cast<char*>(a.c_str()));
        words.push_back(nullptr);
        execv(words[0], words.data());
        _exit(127);
    }
    // With the parent's write ends closed, read returns 0 as soon as the last holder on the
    // child's side is gone.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    // Set after the fork, so the child does not inherit it; a write to a program that has already
    // exited then fails instead of killing the test.
    signal(SIGPIPE, SIG_IGN);
    if (!input.empty() && write(in[1], input.data(), input.size()) < 0) {
        // the program may not read its input
    }
    close(in[1]);
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&run.out, &run.err};
    const auto until = start + std::chrono::milliseconds(timeout_ms);
    int open_pipes = 2;
    while (open_pipes > 0 && std::chrono::steady_clock::now() < until) {
        if (poll(fds, 2, 100) <= 0)
            continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buf[4096];
            const ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
            } else {
                close(fds[i].fd);
                // poll skips negative descriptors, and the clean-up after the loop uses the same
                // mark to avoid a second close.
                fds[i].fd = -1;
                --open_pipes;
            }
        }
    }
    // A pipe still open here means the time ran out; the kill makes WIFEXITED false, hence
    // exit_code -1.
    if (open_pipes > 0)
        kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (const pollfd& p : fds)
        if (p.fd >= 0)
            close(p.fd);
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}
