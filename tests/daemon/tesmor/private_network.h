// Moves the test process into network and mount namespaces of its own: loopback up, a fresh
// /run (where the daemon's pid file lives), so that routes and files of the host stay untouched.
#pragma once

#include <sched.h>
#include <sys/mount.h>

#include <cstdlib>
#include <string>

inline bool enter_private_network() {
    if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0)
        return false;
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return false;
    if (mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0)
        return false;
    return std::system("ip link set lo up") == 0;
}

inline bool ip(const std::string& arguments) {
    return std::system(("ip " + arguments + " >/dev/null 2>&1").c_str()) == 0;
}
