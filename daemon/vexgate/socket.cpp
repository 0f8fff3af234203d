/*
 * Reads a registered descriptor into input and passes the bytes to on_data; on end of file or a
 * lasting error, close runs before on_lost.
 */
#include "socket.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "framework/kmr_daemon.h"

namespace vxg {

socket::~socket() {
    if (fd > 0)
        ::close(fd);
}

void socket::listen() {
    if (fd > 0)
        kmr()->fd.add_fd(fd, KMRF<socket, &socket::readable>, nullptr, this);
}

void socket::read_input() {
    char buf[kReadBytes];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
        input.append(buf, static_cast<size_t>(n));
        on_data();
        return;
    }
    // No data yet or an interrupting signal is no failure, so the descriptor stays registered.
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    std::printf(n == 0 ? "Closing socket, read zero\n" : "Closing socket, read negative\n");
    close();
    on_lost();
}

}  // namespace vxg
