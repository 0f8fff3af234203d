/*
 * Gives OpenSSL a BIO that reads and writes a socket descriptor without blocking and remembers
 * what the reads showed. One method table serves all these BIOs, and each carries its own state
 * object in its data pointer, freed with it. Once a read has emptied the socket, further reads ask
 * for a retry without a system call for as long as that mark stands.
 */
#include "sockets/tlssocketbio.h"

#include <sys/socket.h>

#include <cerrno>

namespace {

// MSG_NOSIGNAL makes a send to a closed connection fail with EPIPE instead of raising SIGPIPE.
constexpr int kSocketFlags = MSG_DONTWAIT | MSG_NOSIGNAL;

bool would_block(int error) {
    return error == EAGAIN || error == EWOULDBLOCK;
}

}  // namespace

const TlsSocketBio::Method& TlsSocketBio::method() {
    // Built once, on first use. A failure is kept too: functions stays null, and create then
    // returns null every time.
    static const Method made = [] {
        const int type = BIO_get_new_index() | BIO_TYPE_SOURCE_SINK;
        BIO_METHOD* m = BIO_meth_new(type, "tarvik socket");
        if (m != nullptr &&
            (BIO_meth_set_create(m, create) != 1 || BIO_meth_set_destroy(m, destroy) != 1 ||
             BIO_meth_set_read(m, read) != 1 || BIO_meth_set_write(m, write) != 1 ||
             BIO_meth_set_ctrl(m, control) != 1)) {
            BIO_meth_free(m);
            m = nullptr;
        }
        return Method{m, type};
    }();
    return made;
}

BIO* TlsSocketBio::create(int descriptor) {
    BIO_METHOD* const m = method().functions;
    BIO* const bio = m != nullptr ? BIO_new(m) : nullptr;
    if (bio == nullptr)
        return nullptr;
    BIO_set_data(bio, new TlsSocketBio(descriptor));
    // OpenSSL refuses reads and writes on a BIO not marked as initialised, so this follows once
    // the state is attached.
    BIO_set_init(bio, 1);
    return bio;
}

TlsSocketBio* TlsSocketBio::of(BIO* bio) {
    // The type is compared before the cast, because another kind of BIO keeps something else in
    // its data pointer.
    if (bio == nullptr || method().functions == nullptr || BIO_method_type(bio) != method().type)
        return nullptr;
    return static_cast<TlsSocketBio*>(BIO_get_data(bio));
}

int TlsSocketBio::create(BIO* bio) {
    // Runs inside BIO_new, before the state exists; a null pointer keeps destroy harmless until
    // then.
    BIO_set_data(bio, nullptr);
    return 1;
}

int TlsSocketBio::destroy(BIO* bio) {
    delete static_cast<TlsSocketBio*>(BIO_get_data(bio));
    BIO_set_data(bio, nullptr);
    return 1;
}

// As a socket's BIO does: a count of bytes, 0 at the end of the stream, -1 otherwise, with the
// retry flag when the socket would block. The TLS object reads a 0 as the end of the stream.
int TlsSocketBio::read(BIO* bio, char* data, int length) {
    auto* self = static_cast<TlsSocketBio*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    if (self->drained_) {
        BIO_set_retry_read(bio);
        return -1;
    }
    ++self->socketReads_;
    const ssize_t n = recv(self->descriptor_, data, size_t(length), kSocketFlags);
    if (n > 0) {
        // A short read is taken to mean that the socket is empty: 5 bytes for a request of 16384
        // sets the mark, a full 16384 leaves it clear because more may wait.
        self->drained_ = n < length;
        return int(n);
    }
    if (n == 0) {
        self->endOfStream_ = true;
        return 0;
    }
    if (would_block(errno)) {
        ++self->emptyReads_;
        self->drained_ = true;
        BIO_set_retry_read(bio);
    } else if (errno == EINTR) {
        // An interrupted call says nothing about waiting data, so drained_ stays unset and the
        // next read tries the socket again.
        BIO_set_retry_read(bio);
    }
    return -1;
}

int TlsSocketBio::write(BIO* bio, const char* data, int length) {
    auto* self = static_cast<TlsSocketBio*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    const ssize_t n = send(self->descriptor_, data, size_t(length), kSocketFlags);
    if (n >= 0)
        return int(n);
    if (would_block(errno) || errno == EINTR)
        BIO_set_retry_write(bio);
    return -1;
}

long TlsSocketBio::control(BIO* bio, int command, long, void*) {
    switch (command) {
        case BIO_CTRL_FLUSH:
            // Nothing is buffered here, so a flush has already succeeded; 0 would look like a
            // failed flush to the handshake.
            return 1;
        case BIO_CTRL_EOF:
            return static_cast<TlsSocketBio*>(BIO_get_data(bio))->endOfStream_ ? 1 : 0;
        default:
            return 0;
    }
}
