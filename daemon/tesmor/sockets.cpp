/*
 * Opens a listening TCP socket and reads from accepted connections through the event loop.
 * open_listener() runs create(), bind_local() and start_listening() in that order and turns their
 * exceptions into a log line and -1. Once watched, a listener's readiness leads to
 * accept_client(), a connection's to one read into input_ and then handle_input(); both are
 * virtual hooks for derived classes.
 */
#include "tesmor/sockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "framework/kmr_daemon.h"

void sockets::create() {
    if (fd_ > 0)
        throw std::runtime_error("Socket is open already");
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
        throw std::runtime_error("Cannot create socket");
    const int one = 1;
    // Lets a restarted daemon bind the port while connections of the previous run still linger in
    // TIME_WAIT.
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
}

void sockets::bind_local() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = inet_addr(host_.c_str());
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd_);
        fd_ = -1;
        throw std::runtime_error("Cannot connect to " + host_ + ":" + std::to_string(port_));
    }
}

void sockets::start_listening() {
    listening_ = true;
    if (listen(fd_, kBacklog) != 0)
        throw std::runtime_error("Cannot listen on " + host_ + ":" + std::to_string(port_));
    if (kmr()->fd.add_fd(fd_, KMRF<sockets, &sockets::on_accept>, nullptr, this) != 0)
        throw std::runtime_error("Cannot watch listener descriptor " + std::to_string(fd_));
}

int sockets::open_listener() {
    try {
        create();
        bind_local();
        start_listening();
    } catch (const std::runtime_error& e) {
        syslog(LOG_ERR, "TESMOR listener creation failed: %s", e.what());
        close();
        return -1;
    }
    return 0;
}

void sockets::watch() {
    if (fd_ > 0 &&
        kmr()->fd.add_fd(fd_, KMRF<sockets, &sockets::on_readable>, nullptr, this) != 0) {
        syslog(LOG_ERR, "TESMOR cannot watch feed descriptor %d", fd_);
        close();
    }
}

void sockets::close() {
    if (fd_ < 1)
        return;
    // The loop must forget the number before the kernel can hand it out again for another
    // descriptor.
    kmr()->fd.remove_fd(fd_);
    ::close(fd_);
    fd_ = -1;
}

void sockets::on_accept(int, void*) {
    accept_client();
}

void sockets::on_readable(int, void*) {
    char buf[kReadBytes];
    const ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) {
        if (errno == EAGAIN || errno == EINTR)
            return;
        syslog(LOG_ERR, "TESMOR reading failed: %m");
        close();
        return;
    }
    if (n == 0) {
        close();
        return;
    }
    // Appends, because a text may arrive in pieces over several reads; handle_input() decides what
    // to remove.
    input_.append(buf, static_cast<size_t>(n));
    handle_input();
}
