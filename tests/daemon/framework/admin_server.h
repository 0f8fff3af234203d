// A forked test daemon serving an admin socket, and a real client for it.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>

#include "forked_daemon.h"
#include "framework/kmr_admin.h"
#include "framework/kmr_daemon.h"

inline std::string temp_socket_path(const std::string& name) {
    return ::testing::TempDir() + name + "-" + std::to_string(getpid()) + ".sock";
}

// Commands get_state, disable, enable (argument texts equal to their names) reply
// "NAME args=N"; "set" replies its arguments in brackets. prepare runs in the daemon before the
// loop.
inline std::unique_ptr<ForkedDaemon> start_admin_server(const std::string& path,
                                                        void (*prepare)() = nullptr) {
    auto daemon = std::make_unique<ForkedDaemon>([path, prepare] {
        auto* admin = new kmr_admin;
        for (const char* name : {"get_state", "disable", "enable"}) {
            admin->register_cmd(
                [](void* p) {
                    auto* info = static_cast<admin_info*>(p);
                    const std::string reply =
                        info->command + " args=" + std::to_string(info->args.size()) + "\n";
                    if (write(info->fd, reply.data(), reply.size()) < 0)
                        _exit(3);
                },
                name, name, std::string(name) + " the unit");
        }
        admin->register_cmd(
            [](void* p) {
                auto* info = static_cast<admin_info*>(p);
                std::string reply = "set";
                for (const std::string& a : info->args)
                    reply += "[" + a + "]";
                reply += "\n";
                if (write(info->fd, reply.data(), reply.size()) < 0)
                    _exit(3);
            },
            "set", "KEY VALUE", "Change a setting");
        if (admin->setup(path) != 0)
            return 1;
        if (prepare)
            prepare();
        kmr()->timer.create_timer(
            0, 0, [](void*) { say("ready"); }, nullptr);
        return kmr()->eventloop(true);
    });
    return daemon;
}

// Connects, sends text (then shuts its sending side unless the client is to stay silent), and
// reads the reply until the server closes the connection.
struct AdminReply {
    bool connected = false;
    bool closed = false;  // end of file seen within the time limit
    std::string text;
    double seconds = 0;  // from sending to end of file
};

inline AdminReply admin_request(const std::string& path, const std::string& text,
                                bool silent = false, int timeout_ms = 15000) {
    AdminReply reply;
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return reply;
    }
    reply.connected = true;
    const auto start = std::chrono::steady_clock::now();
    if (!silent && ((!text.empty() && write(fd, text.data(), text.size()) < 0) ||
                    shutdown(fd, SHUT_WR) != 0)) {
        close(fd);
        return reply;
    }
    pollfd p{fd, POLLIN, 0};
    char buf[1024];
    while (poll(&p, 1, timeout_ms) == 1) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) {
            reply.closed = true;
            break;
        }
        reply.text.append(buf, static_cast<size_t>(n));
    }
    reply.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    close(fd);
    return reply;
}
