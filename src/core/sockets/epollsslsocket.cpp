#include "sockets/epollsslsocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/log.h"
#include "sockets/tlssocketbio.h"

namespace {

constexpr int kSocketFlags = MSG_DONTWAIT | MSG_NOSIGNAL;
constexpr char kPlainRequest[] = "GET ";
constexpr size_t kPlainRequestBytes = sizeof kPlainRequest - 1;
constexpr int kTlsErrorVerbosity = 2;

bool would_block() {
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
}

bool is_fatal(int code) {
    return code == SSL_ERROR_SSL || code == SSL_ERROR_SYSCALL || code == SSL_ERROR_ZERO_RETURN;
}

bool is_ip_literal(const std::string& name) {
    in6_addr address;
    return inet_pton(AF_INET, name.c_str(), &address) == 1 ||
           inet_pton(AF_INET6, name.c_str(), &address) == 1;
}

// Drops the first `count` bytes of the buffer.
void consume(int& fill, char* bytes, int count) {
    fill -= count;
    memmove(bytes, bytes + count, static_cast<size_t>(fill));
}

}  // namespace

EpollSSLSocket::EpollSSLSocket(EPollThread* thread, SSL_CTX* context, int descriptor, bool server,
                               SSL* ssl)
    : CustomEpollTCPSocket(thread, descriptor), context_(context) {
    if (ssl != nullptr) {
        ssl_ = ssl;
        SSL_set_mode(ssl_, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    } else if (descriptor != -1 && !server) {
        startSsl(false);
    } else if (descriptor != -1) {
        sniffFirstBytes_ = true;
        setTcpOptions();
        serverStartPending_ = true;
    }
}

EpollSSLSocket::~EpollSSLSocket() {
    SSL_free(ssl_);
}

void EpollSSLSocket::setTcpOptions() {
    const int on = 1;
    if (setsockopt(descriptor_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0)
        LOG(logging::kInfo, "setsockopt failed #{}", errno);
    if (setsockopt(descriptor_, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on) != 0)
        LOG(logging::kInfo, "setsockopt failed #{}", errno);
}

void EpollSSLSocket::startSsl(bool server, const std::string& serverName) {
    if (ssl_ != nullptr) {
        LOG(logging::kInfo, "SSL already initialized");
        return;
    }
    if (descriptor_ == -1) {
        LOG(logging::kInfo, "invalid socket");
        return;
    }
    if (context_ == nullptr)
        return;
    setTcpOptions();
    ssl_ = SSL_new(context_);
    BIO* const transport = ssl_ != nullptr ? TlsSocketBio::create(descriptor_) : nullptr;
    if (transport == nullptr) {
        LOG(logging::kError, "Could not create the TLS object of socket {}", descriptor_);
        close();
        return;
    }
    SSL_set_bio(ssl_, transport, transport);
    // Whole TCP segments in one system call instead of each record's head and body apart.
    SSL_set_read_ahead(ssl_, 1);
    // A write repeated after assignSocket comes from the new owner's buffer.
    SSL_set_mode(ssl_, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (server) {
        SSL_set_accept_state(ssl_);
    } else {
        if (!expectHost(serverName)) {
            close();
            return;
        }
        SSL_set_connect_state(ssl_);
    }
    rearmTransport();
    ERR_clear_error();
    const int result = SSL_do_handshake(ssl_);
    if (result == 1) {
        updateWriteInterest();
        return;
    }
    // A plain request that TLS refused ends here too: read ahead, its bytes are all taken, so
    // no later readiness event would end the connection.
    if (!is_fatal(examine("[connect] ", result)))
        updateWriteInterest();
    else
        failTls();
}

bool EpollSSLSocket::expectHost(const std::string& serverName) {
    // Name indication carries host names only; an address is matched against IP entries.
    if (!serverName.empty() && !is_ip_literal(serverName) &&
        SSL_set_tlsext_host_name(ssl_, serverName.c_str()) != 1)
        LOG(logging::kInfo, "Could not set the server name indication {}", serverName);
    if ((SSL_get_verify_mode(ssl_) & SSL_VERIFY_PEER) == 0)
        return true;
    // A verified peer is always checked against a name: without one given, the host connected to.
    const std::string& expected = serverName.empty() ? host() : serverName;
    if (expected.empty()) {
        LOG(logging::kError, "No host name to check the certificate of socket {} against",
            descriptor_);
        return false;
    }
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
    const bool set = is_ip_literal(expected)
                         ? X509_VERIFY_PARAM_set1_ip_asc(param, expected.c_str()) == 1
                         : X509_VERIFY_PARAM_set1_host(param, expected.c_str(), 0) == 1;
    if (!set)
        LOG(logging::kError, "Could not set the expected host name {} of socket {}", expected,
            descriptor_);
    return set;
}

int EpollSSLSocket::examine(const char* prefix, int result) {
    const int code = SSL_get_error(ssl_, result);
    switch (code) {
        case SSL_ERROR_NONE:
            LOG(logging::kInfo, "{}SSL_ERROR_NONE", prefix);
            break;
        case SSL_ERROR_SSL: {
            const unsigned long error = ERR_get_error();
            plainHttpSeen_ =
                ERR_GET_LIB(error) == ERR_LIB_SSL && ERR_GET_REASON(error) == SSL_R_HTTP_REQUEST;
            char text[256];
            ERR_error_string_n(error, text, sizeof text);
            LOG(kTlsErrorVerbosity, "{}TLS failure on socket {}: {}", prefix, descriptor_, text);
            break;
        }
        case SSL_ERROR_WANT_READ:
        case SSL_ERROR_WANT_X509_LOOKUP:
        case SSL_ERROR_WANT_ACCEPT:
            break;
        case SSL_ERROR_WANT_WRITE:
            writePending_ = true;
            break;
        case SSL_ERROR_SYSCALL:
            ERR_get_error();
            break;
        case SSL_ERROR_ZERO_RETURN:
            break;
        case SSL_ERROR_WANT_CONNECT:
            LOG(logging::kInfo, "{}SSL Error Want Connect", prefix);
            break;
        default:
            LOG(logging::kInfo, "{}Unknown SSL Error {}", prefix, code);
    }
    return code;
}

void EpollSSLSocket::failTls() {
    // Without verification a refused certificate is only recorded, never the reason to end.
    verificationFailed_ = (SSL_get_verify_mode(ssl_) & SSL_VERIFY_PEER) != 0 &&
                          SSL_get_verify_result(ssl_) != X509_V_OK;
    close();
}

void EpollSSLSocket::close() {
    if (descriptor_ != -1) {
        // A later descriptor is registered afresh, without write interest.
        setWriteInterest(descriptor_, false);
        primary_.fill = secondary_.fill = 0;
        writePending_ = waitsForPeer_ = readHeld_ = false;
        serverStartPending_ = sniffFirstBytes_ = false;
    }
    readPaused_ = false;
    CustomEpollSocket::close();
}

void EpollSSLSocket::pauseReading(bool paused) {
    if (paused == readPaused_ || descriptor_ == -1)
        return;
    readPaused_ = paused;
    setReadInterest(descriptor_, !paused);
    if (!paused)
        receive();
}

void EpollSSLSocket::onEvent(const epoll_event& event) {
    // A hang-up comes without EPOLLIN at times; reading reports it.
    if (((event.events & (EPOLLIN | EPOLLHUP)) || readHeld_) && (!sniffFirstBytes_ || sniff()))
        receive();
    if ((event.events & EPOLLOUT) && descriptor_ != -1)
        onWritable();
    if ((event.events & EPOLLERR) && descriptor_ != -1) {
        int error = 0;
        socklen_t length = sizeof error;
        getsockopt(descriptor_, SOL_SOCKET, SO_ERROR, &error, &length);
        LOG(logging::kInfo, "ssl epoll error {} {} ssl {}", descriptor_, error,
            ssl_ != nullptr ? "yes" : "no");
        close();
    }
}

// True when the event goes on with reading.
bool EpollSSLSocket::sniff() {
    sniffFirstBytes_ = false;
    char first[kPlainRequestBytes];
    const ssize_t got = recv(descriptor_, first, sizeof first, MSG_PEEK | kSocketFlags);
    if (got < 0 && would_block()) {
        sniffFirstBytes_ = true;
        return false;
    }
    if (got <= 0) {
        close();
        return false;
    }
    if (static_cast<size_t>(got) == kPlainRequestBytes &&
        memcmp(first, kPlainRequest, kPlainRequestBytes) == 0) {
        serverStartPending_ = false;
        return true;
    }
    if (!serverStartPending_)
        return true;
    serverStartPending_ = false;
    startSsl(true);
    return false;
}

void EpollSSLSocket::receive() {
    if (ssl_ != nullptr || receivePlain())
        receiveTls();
}

// True when the owner started TLS from onData and the rest is to be read through it.
bool EpollSSLSocket::receivePlain() {
    char buffer[kReceiveBufferBytes];
    while (descriptor_ != -1 && !readPaused_) {
        if (ssl_ != nullptr)
            return true;
        const ssize_t got = recv(descriptor_, buffer, sizeof buffer, kSocketFlags);
        if (got > 0) {
            onData(buffer, static_cast<int>(got));
            continue;
        }
        if (got < 0 && errno == EINTR)
            continue;
        if (got == 0 || !would_block())
            close();
        return false;
    }
    return false;
}

TlsSocketBio* EpollSSLSocket::transport() const {
    return ssl_ != nullptr ? TlsSocketBio::of(SSL_get_rbio(ssl_)) : nullptr;
}

void EpollSSLSocket::rearmTransport() {
    if (TlsSocketBio* bio = transport())
        bio->rearm();
}

// As many reads per event as a plain stream socket takes, so that a peer that sends faster than
// its bytes are handled cannot hold the loop. The level-triggered event comes again for what is
// left in the socket; what the TLS object already holds is read on, since no event would tell.
// Reading ends when the TLS object needs bytes that a short socket read showed are not there yet.
void EpollSSLSocket::receiveTls() {
    char buffer[kTlsRecordBytes];
    SSL* const ssl = ssl_;
    TlsSocketBio* const bio = transport();
    if (bio != nullptr)
        bio->rearm();
    readHeld_ = false;
    int result;
    for (int reads = 0;; ++reads) {
        if (readPaused_)
            return;
        if (reads >= kMaxReadsPerEvent && !edgeTriggered()) {
            if (bio != nullptr)
                bio->stopReading();
            else if (SSL_has_pending(ssl) == 0)
                return;
        }
        ERR_clear_error();
        result = SSL_read(ssl, buffer, sizeof buffer);
        if (result <= 0)
            break;
        onData(buffer, result);
        if (ssl_ != ssl || descriptor_ == -1)
            return;  // closed, released or handed on by onData
    }
    if (result < 0 && !is_fatal(examine("[read] ", result))) {
        // The handshake may have moved on: a write that waited for it is retried now.
        if (waitsForPeer_ && primary_.fill > 0)
            onWritable();
        else
            updateWriteInterest();
        return;
    }
    failTls();
}

int EpollSSLSocket::write(const char* data, int length, bool flush) {
    WriteBuffer& buffer = takingBuffer();
    const int taken = std::clamp(length, 0, kBufferBytes - buffer.fill);
    memcpy(buffer.bytes + buffer.fill, data, static_cast<size_t>(taken));
    buffer.fill += taken;
    if (flush)
        onWritable();
    return taken;
}

char* EpollSSLSocket::reserveWriteSpace(int length) {
    WriteBuffer& buffer = takingBuffer();
    if (length < 0 || length > kBufferBytes - buffer.fill)
        return nullptr;
    char* space = buffer.bytes + buffer.fill;
    buffer.fill += length;
    return space;
}

bool EpollSSLSocket::releaseSsl() {
    if (ssl_ == nullptr)
        return false;
    SSL_free(ssl_);
    ssl_ = nullptr;
    writePending_ = waitsForPeer_ = readHeld_ = false;
    return true;
}

void EpollSSLSocket::onWritable() {
    while (descriptor_ != -1) {
        if (writePending_ || primary_.fill > 0) {
            if (ssl_ == nullptr && serverStartPending_) {
                serverStartPending_ = sniffFirstBytes_ = false;
                startSsl(true);
                if (descriptor_ == -1)
                    return;
            }
            if (!(ssl_ != nullptr ? flushTls() : flushPlain()))
                return;  // closed
        }
        if (writePending_ || primary_.fill > 0 || secondary_.fill == 0)
            break;
        memcpy(primary_.bytes, secondary_.bytes, static_cast<size_t>(secondary_.fill));
        primary_.fill = secondary_.fill;
        secondary_.fill = 0;
    }
    if (descriptor_ == -1)
        return;
    if (!writePending_ && primary_.fill == 0) {
        onWriteDrained();
        if (descriptor_ == -1)
            return;
    }
    updateWriteInterest();
}

// False when the socket was closed.
bool EpollSSLSocket::flushTls() {
    writePending_ = waitsForPeer_ = false;
    if (primary_.fill == 0) {
        // What asked to be repeated was a read or a handshake step.
        receiveTls();
        return descriptor_ != -1;
    }
    rearmTransport();
    ERR_clear_error();
    const int written = SSL_write(ssl_, primary_.bytes, primary_.fill);
    if (written > primary_.fill) {
        LOG(logging::kError, "written more than in write buffer?");
    } else if (written > 0) {
        consume(primary_.fill, primary_.bytes, written);
    } else {
        const int code = examine("[write] ", written);
        if (is_fatal(code)) {
            failTls();
            return false;
        }
        waitsForPeer_ = code == SSL_ERROR_WANT_READ;
    }
    return true;
}

bool EpollSSLSocket::flushPlain() {
    const ssize_t sent =
        send(descriptor_, primary_.bytes, static_cast<size_t>(primary_.fill), kSocketFlags);
    if (sent < 0 && !would_block()) {
        close();
        return false;
    }
    if (sent > 0)
        consume(primary_.fill, primary_.bytes, static_cast<int>(sent));
    return true;
}

bool EpollSSLSocket::wantsWritable() const {
    return readHeld_ || writePending_ || (!waitsForPeer_ && primary_.fill + secondary_.fill > 0);
}

void EpollSSLSocket::updateWriteInterest() {
    if (descriptor_ != -1)
        setWriteInterest(descriptor_, wantsWritable());
}

void EpollSSLSocket::takeBytes(WriteBuffer& to, WriteBuffer& from) {
    memcpy(to.bytes, from.bytes, static_cast<size_t>(from.fill));
    to.fill = from.fill;
    from.fill = 0;
}

bool EpollSSLSocket::assignSocket(EpollSSLSocket& other) {
    if (ssl_ != nullptr) {
        LOG(logging::kInfo, "Cannot assign socket when having active ssl context");
        return false;
    }
    if (&other == this || descriptor_ != -1 || other.descriptor_ == -1 ||
        other.thread() != thread()) {
        LOG(logging::kInfo,
            "Cannot assign socket {} to socket {}: needs an open one on the same "
            "thread and an idle one to take it",
            other.descriptor_, descriptor_);
        return false;
    }
    writePending_ = other.writePending_;
    waitsForPeer_ = other.waitsForPeer_;
    serverStartPending_ = other.serverStartPending_;
    sniffFirstBytes_ = other.sniffFirstBytes_;
    context_ = other.context_;
    ssl_ = other.ssl_;
    takeBytes(primary_, other.primary_);
    takeBytes(secondary_, other.secondary_);
    const int descriptor = other.descriptor_;
    other.removeAllHandles();
    other.ssl_ = nullptr;
    other.writePending_ = other.waitsForPeer_ = false;
    other.serverStartPending_ = other.sniffFirstBytes_ = false;
    if (!CustomEpollSocket::assignSocket(descriptor)) {
        LOG(logging::kError, "Could not register socket {} taken from another", descriptor);
        ::close(descriptor);
        releaseSsl();
        primary_.fill = secondary_.fill = 0;
        return false;
    }
    // Records the other read ahead of the one it handed over on are in the TLS object, and
    // the socket may hold nothing more to report them: the next writable event reads them.
    readHeld_ = ssl_ != nullptr && SSL_has_pending(ssl_) == 1;
    // The other's write interest did not come along; bytes it had buffered must still go out.
    updateWriteInterest();
    return true;
}
