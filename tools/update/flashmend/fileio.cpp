/*
 * Repeats read and write calls until the whole count is moved, the input ends or an error occurs,
 * resuming after EINTR.
 */
#include "fileio.h"

#include <unistd.h>

#include <cerrno>

ssize_t readFull(int fd, uint8_t* bytes, size_t count) {
    size_t done = 0;
    while (done < count) {
        ssize_t n = ::read(fd, bytes + done, count - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

int writeFull(int fd, const uint8_t* bytes, size_t count) {
    size_t done = 0;
    while (done < count) {
        ssize_t n = ::write(fd, bytes + done, count - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A write of 0 bytes counts as failure, since trying again could loop without end.
        if (n <= 0)
            return -1;
        done += static_cast<size_t>(n);
    }
    return 0;
}
