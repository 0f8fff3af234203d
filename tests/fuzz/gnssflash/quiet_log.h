// The flasher's log lines go to standard output and error; fuzzing would drown in them.
#pragma once

#include <cstdio>

inline void silenceFlasherLog() {
    static const bool done = [] {
        return std::freopen("/dev/null", "w", stdout) != nullptr &&
               std::freopen("/dev/null", "w", stderr) != nullptr;
    }();
    (void)done;
}
