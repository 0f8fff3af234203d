// The tesmor program started as a child process with a configuration file.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

inline pid_t start_tesmor(const std::string& config) {
    const pid_t pid = fork();
    if (pid == 0) {
        char name[] = "tesmor";
        char option[] = "-c";
        std::string path = config;
        char* argv[] = {name, option, path.data(), nullptr};
        execv(TESMOR_BINARY, argv);
        _exit(127);
    }
    return pid;
}

// The exit status after the child ended (killed after 20 s), -1 when it did not exit.
inline int exit_status(pid_t pid) {
    int status = 0;
    for (int i = 0; i < 2000 && waitpid(pid, &status, WNOHANG) == 0; ++i)
        usleep(10000);
    if (waitpid(pid, &status, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
