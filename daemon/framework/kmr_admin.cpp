/*
 * Serves text commands on a Unix socket from the daemon's event loop. setup() creates the
 * listening socket, uaccept() registers each client with an idle timer, and the client's first
 * input goes through callcmd() and do_exec() to the handler found in the command table. A
 * connection carries one command and is then closed. client_timers_ holds the clients that have
 * not sent anything yet; input, the timeout or the destructor takes them out.
 */
#include "framework/kmr_admin.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "framework/kmr_daemon.h"
#include "framework/kmr_tools.h"

namespace {

constexpr int kBacklog = 5;
// bind() creates the socket file with 0777 less the umask: setup() sets the umask to 0117, which
// leaves 0660.
constexpr mode_t kSocketMode = 0660;
// Pause before accepting again after running out of descriptors or memory, so that a pending
// connection does not keep the loop spinning.
constexpr int kAcceptPauseSeconds = 1;

// The descriptor travels as the pointer value itself, so nothing is allocated; as_fd() reverses
// it.
void* as_arg(int fd) {
    return reinterpret_cast<void*>(static_cast<intptr_t>(fd));
}

int as_fd(void* arg) {
    return static_cast<int>(reinterpret_cast<intptr_t>(arg));
}

}  // namespace

admin_cmd::admin_cmd(function handler, const std::string& args, const std::string& info)
    : handler_(std::move(handler)), args_(args), info_(info) {}

void admin_cmd::call(void* p) {
    if (handler_)
        handler_(p);
}

std::string admin_cmd::args() const {
    return args_;
}

std::string admin_cmd::info() const {
    return info_;
}

kmr_admin::kmr_admin() {
    register_cmd([this](void* info) { do_help(info); }, "help", "help", "Show this help");
}

// drop_client() erases its entry from the map, so taking begin() again each time ends the loop.
kmr_admin::~kmr_admin() {
    stop_listening();
    close();
    while (!client_timers_.empty())
        drop_client(client_timers_.begin()->first);
}

void kmr_admin::register_cmd(admin_cmd::function handler, const std::string& name,
                             const std::string& args, const std::string& info) {
    // Registering a name again replaces the earlier command, including the built-in "help".
    commands_[name] = admin_cmd(std::move(handler), args, info);
}

// Removes the socket file only; descriptors are closed with ::close, which this member would
// otherwise hide.
void kmr_admin::close() {
    struct stat st;
    if (!path_.empty() && stat(path_.c_str(), &st) == 0)
        unlink(path_.c_str());
    path_.clear();
}

void kmr_admin::stop_listening() {
    if (sock_ < 0)
        return;
    kmr()->fd.remove_fd(sock_);
    // The pause timer goes too, since listen_again() has no business running for a socket that is
    // closed.
    kmr()->timer.delete_timer(KMRT<kmr_admin, &kmr_admin::listen_again>, nullptr, this);
    ::close(sock_);
    sock_ = -1;
}

int kmr_admin::setup(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A cut path would bind a socket where nobody looks for it.
    if (path.size() >= sizeof address.sun_path) {
        syslog(LOG_ERR, "Socket path '%s' is longer than %zu bytes", path.c_str(),
               sizeof address.sun_path - 1);
        return -1;
    }
    // The old socket is given up from here on, so a later failure leaves the object not listening.
    // An overlong path was refused above with the old socket still in service.
    stop_listening();
    close();
    snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    struct stat st;
    // bind() fails on an existing path, such as a socket file left by an earlier run.
    if (stat(path.c_str(), &st) == 0)
        unlink(path.c_str());

    const int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        syslog(LOG_ERR, "Failed to create socket '%s': %m", path.c_str());
        return -1;
    }
    // Created with its final mode: no moment in which others could connect.
    const mode_t old_mask = umask(~kSocketMode & 0777);
    const int bound = bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address);
    // The umask belongs to the whole process, so it is restored before the result of bind() is
    // examined.
    umask(old_mask);
    if (bound != 0) {
        syslog(LOG_ERR, "Failed to bind socket to '%s': %m", path.c_str());
        ::close(sock);
        return -1;
    }
    if (listen(sock, kBacklog) != 0) {
        syslog(LOG_ERR, "Failed to listen on socket '%s': %m", path.c_str());
        ::close(sock);
        unlink(path.c_str());
        return -1;
    }
    if (chown(path.c_str(), 0, 0) != 0 || chmod(path.c_str(), kSocketMode) != 0)
        syslog(LOG_WARNING, "Cannot give socket '%s' to root with mode 0660: %m", path.c_str());
    if (kmr()->fd.add_fd(sock, KMRF<kmr_admin, &kmr_admin::uaccept>, nullptr, this) != 0) {
        ::close(sock);
        unlink(path.c_str());
        return -1;
    }
    // Stored only after every step has succeeded; the failure paths above clean up their local
    // descriptor themselves.
    sock_ = sock;
    path_ = path;
    return 0;
}

void kmr_admin::uaccept(int fd, void*) {
    const int client = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
        // The listening socket is non-blocking, so a connection that vanished before this call
        // shows as EAGAIN and needs no message.
        if (errno == EAGAIN || errno == EINTR)
            return;
        syslog(LOG_ERR, "Failed to accept on socket: %m");
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            // The socket stays open and keeps its backlog; only the watch is dropped until
            // listen_again() restores it.
            kmr()->fd.remove_fd(fd);
            kmr()->timer.create_timer(kAcceptPauseSeconds, 0,
                                      KMRT<kmr_admin, &kmr_admin::listen_again>, nullptr, this);
        }
        return;
    }
    if (kmr()->fd.add_fd(client, KMRF<kmr_admin, &kmr_admin::callcmd>, &commands_, this) != 0) {
        ::close(client);
        return;
    }
    // The same callback and argument identify this timer again in drop_client().
    client_timers_[client] = kmr()->timer.create_timer(
        kIdleSeconds, 0, KMRT<kmr_admin, &kmr_admin::closesock>, as_arg(client), this);
}

void kmr_admin::listen_again(void*) {
    if (sock_ >= 0)
        kmr()->fd.add_fd(sock_, KMRF<kmr_admin, &kmr_admin::uaccept>, nullptr, this);
}

// The descriptor is closed last: the kernel may reuse its number at once, and a leftover watch or
// timer would then hit the new owner.
void kmr_admin::drop_client(int client) {
    kmr()->timer.delete_timer(KMRT<kmr_admin, &kmr_admin::closesock>, as_arg(client), this);
    client_timers_.erase(client);
    kmr()->fd.remove_fd(client);
    ::close(client);
}

void kmr_admin::closesock(void* arg) {
    syslog(LOG_INFO, "Timeout, closing socket %d", as_fd(arg));
    drop_client(as_fd(arg));
}

void kmr_admin::callcmd(int fd, void* commands) {
    // The watch and the idle timer end before the command runs, so neither can fire for this
    // descriptor after it is closed below.
    kmr()->fd.remove_fd(fd);
    const auto timer = client_timers_.find(fd);
    if (timer != client_timers_.end()) {
        kmr()->timer.delete_timer(static_cast<unsigned>(timer->second));
        client_timers_.erase(timer);
    }
    // The extra byte leaves room for the terminator when recv() fills the whole limit.
    char buf[kMaxCommandBytes + 1];
    const ssize_t n = recv(fd, buf, kMaxCommandBytes, MSG_DONTWAIT);
    if (n < 0) {
        syslog(LOG_ERR, "Failed to receive on socket: %m");
    } else {
        buf[n] = '\0';
        // The text ends at the first NUL byte received. Trailing white space is then cut, so
        // "help\r\n" becomes "help"; a peer that closed without sending gives an empty line, which
        // do_exec() ignores.
        std::string line(buf);
        while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back())))
            line.pop_back();
        syslog(LOG_INFO, "Received cmd on socket: '%s'", line.c_str());
        do_exec(fd, line, commands);
    }
    ::close(fd);
}

void kmr_admin::do_exec(int fd, const std::string& line, void* commands) {
    std::vector<std::string> words;
    kmr_tools::tokenize(line, words, " ");
    if (words.empty())
        return;
    // For "show a b" the command is "show" and the arguments are "a" and "b". The structure lives
    // on this stack and callcmd() closes the descriptor afterwards, so a handler must reply before
    // it returns and keep no pointer to it.
    admin_info info{fd, words[0], {}};
    auto& table = *static_cast<std::map<std::string, admin_cmd>*>(commands);
    const auto command = table.find(info.command);
    if (command == table.end()) {
        syslog(LOG_ERR, "Unknown cmd '%s' on socket", info.command.c_str());
        return;
    }
    info.args.assign(words.begin() + 1, words.end());
    command->second.call(&info);
}

void kmr_admin::do_help(void* info) {
    std::string text = "List of commands:\n";
    // The map lists the commands in name order, with lines such as "help: help; Show this help".
    for (const auto& [name, command] : commands_)
        text += name + ": " + command.args() + "; " + command.info() + "\n";
    if (write(static_cast<admin_info*>(info)->fd, text.data(), text.size()) < 0)
        syslog(LOG_ERR, "Failed to write help on socket: %m");
}
