// The admin socket of a daemon: a UNIX stream socket on which every connection carries one text
// command, answered by the command's handler and then closed.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "framework/kmr_export.h"

// What a command handler gets, through its untyped pointer, for one call.
struct admin_info {
    int fd;  // the client's socket: the handler writes its reply here
    std::string command;
    std::vector<std::string> args;
};

class KMR_EXPORT admin_cmd {
  public:
    using function = std::function<void(void*)>;

    admin_cmd() = default;
    admin_cmd(function handler, const std::string& args, const std::string& info);
    admin_cmd& operator=(const admin_cmd&) = default;

    void call(void* p);
    std::string args() const;
    std::string info() const;

  private:
    function handler_;
    std::string args_;
    std::string info_;
};

class kmr_admin {
  public:
    static constexpr int kIdleSeconds = 10;
    static constexpr size_t kMaxCommandBytes = 255;

    KMR_EXPORT kmr_admin();
    // Closes the listening socket and any client connection still open.
    KMR_EXPORT ~kmr_admin();
    kmr_admin(const kmr_admin&) = delete;
    kmr_admin& operator=(const kmr_admin&) = delete;

    // Listens on path (a stale file there is replaced), mode 0660; 0, or -1 with a log line.
    KMR_EXPORT int setup(const std::string& path);
    // Replaces a command of the same name; the handler gets an admin_info*.
    KMR_EXPORT void register_cmd(admin_cmd::function handler, const std::string& name,
                                 const std::string& args, const std::string& info);
    // Unlinks the socket file.
    KMR_EXPORT void close();

    KMR_EXPORT void uaccept(int fd, void*);
    KMR_EXPORT void callcmd(int fd, void* commands);
    KMR_EXPORT void closesock(void* arg);
    KMR_EXPORT void do_exec(int fd, const std::string& line, void* commands);
    KMR_EXPORT void do_help(void* info);

  private:
    void listen_again(void*);
    void stop_listening();
    void drop_client(int client);

    int sock_ = -1;
    std::string path_;
    std::map<std::string, admin_cmd> commands_;
    std::map<int, int> client_timers_;
};
