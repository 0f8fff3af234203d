// Waiting for a child process of a test, and ending one the test is done with.
#pragma once

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "wait_until.h"

// The execv form of `words`: pointers into them, then a null; `words` must outlive it.
inline std::vector<char*> exec_words(std::vector<std::string>& words) {
    std::vector<char*> pointers;
    for (std::string& word : words)
        pointers.push_back(word.data());
    pointers.push_back(nullptr);
    return pointers;
}

// Polls for the end of child `pid` until `timeout`; `status` keeps its wait status once seen.
inline std::optional<int> wait_for_child(pid_t pid, std::optional<int>& status,
                                         std::chrono::milliseconds timeout) {
    wait_until(
        [&] {
            int result = 0;
            if (!status && waitpid(pid, &result, WNOHANG) == pid)
                status = result;
            return status.has_value();
        },
        timeout);
    return status;
}

// Kills and reaps a child whose end has not been seen.
inline void end_child(pid_t pid, const std::optional<int>& status) {
    if (status)
        return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}
