// A stream socket that runs one TLS connection, as client or server, without ever blocking: the
// handshake, reads and writes are driven by the event loop. Outgoing bytes wait in two fixed
// 128 KiB buffers: a TLS write is given the primary one, and while such a write has to be
// repeated on exactly those bytes, new bytes go to the secondary one. A server socket peeks at
// the peer's first bytes and stays plain TCP for a "GET " request. Without a context the socket
// is plain TCP with the same buffers.
#pragma once

#include <openssl/ssl.h>

#include <string>

#include "sockets/customepolltcpsocket.h"

class TlsSocketBio;

class EpollSSLSocket : public CustomEpollTCPSocket {
  public:
    static constexpr int kBufferBytes = 131072;
    // The most one TLS record carries, and so one read returns.
    static constexpr int kTlsRecordBytes = 16384;

    // The context stays the owner's and must outlive the socket. An existing TLS object is
    // adopted as it is; otherwise a client with a descriptor starts TLS at once, a server with a
    // descriptor after the peer's first bytes, and a socket without one from its owner's
    // onConnected.
    EpollSSLSocket(EPollThread* thread, SSL_CTX* context, int descriptor, bool server,
                   SSL* ssl = nullptr);
    ~EpollSSLSocket() override;

    void onEvent(const epoll_event& event) override;
    void onWritable() override;
    // Also drops the bytes still buffered: they belong to the connection that ended.
    void close() override;

    // Copies what fits into the buffer that takes writes and returns that count (0 when full);
    // with `flush` it then writes out.
    virtual int write(const char* data, int length, bool flush);
    // Everything written has gone out; a subclass may refill from here.
    virtual void onWriteDrained() {}

    // An empty server name sends no name indication. When the context verifies peers, the
    // peer's certificate must also match the name, or without one the host connected to; a
    // verifying client that knows neither is closed.
    void startSsl(bool server, const std::string& serverName = {});
    // Room for `length` more bytes behind the buffered ones, counted as filled at once; null when
    // they do not fit. The caller fills it before the next flush.
    char* reserveWriteSpace(int length);
    // Bytes that write() and reserveWriteSpace() can take now.
    int writeSpace() const { return kBufferBytes - (writePending_ ? secondary_ : primary_).fill; }
    // Frees the TLS object; false when there is none.
    bool releaseSsl();
    // Takes over the other socket's open connection with its TLS object and buffered bytes; the
    // other keeps no descriptor. Refused while this socket has a TLS object or a descriptor.
    bool assignSocket(EpollSSLSocket& other);
    using CustomEpollSocket::assignSocket;

    // While paused nothing is read, not even in the event under way: input waits in the socket
    // and the TLS object. Resuming reads at once what is there, since no event would tell of the
    // bytes the TLS object already holds. A closed connection is no longer paused.
    void pauseReading(bool paused);
    bool readingPaused() const { return readPaused_; }

    SSL* ssl() const { return ssl_; }
    // The socket transport of a TLS object this socket made; null for an adopted one that
    // brought its own.
    TlsSocketBio* transport() const;
    // The connection ended while the peer's certificate was refused.
    bool verificationFailed() const { return verificationFailed_; }
    // The TLS server got a plain HTTP request instead of a handshake.
    bool plainHttpSeen() const { return plainHttpSeen_; }
    // A TLS write waits for the descriptor to become writable; new bytes go to the secondary.
    bool writePending() const { return writePending_; }
    // Bytes waiting in the primary buffer, the one a TLS write is given.
    int bufferedBytes() const { return primary_.fill; }

  private:
    struct WriteBuffer {
        int fill = 0;
        char bytes[kBufferBytes] = {};
    };

    static void takeBytes(WriteBuffer& to, WriteBuffer& from);
    WriteBuffer& takingBuffer() { return writePending_ ? secondary_ : primary_; }
    void setTcpOptions();
    bool expectHost(const std::string& serverName);
    // Logs and records what an SSL_get_error code means; returns the code.
    int examine(const char* prefix, int result);
    void failTls();
    bool sniff();
    void receive();
    bool receivePlain();
    void receiveTls();
    void rearmTransport();
    bool flushTls();
    bool flushPlain();
    bool wantsWritable() const;
    void updateWriteInterest();

    bool serverStartPending_ = false;
    WriteBuffer primary_;
    WriteBuffer secondary_;
    bool plainHttpSeen_ = false;
    bool writePending_ = false;
    // The last TLS write needs bytes from the peer first (a handshake in progress): the write is
    // retried after the next read instead of on every writable event.
    bool waitsForPeer_ = false;
    bool verificationFailed_ = false;
    // Taken over with records read ahead: they are read on the next event, whatever it is.
    bool readHeld_ = false;
    SSL_CTX* context_;
    SSL* ssl_ = nullptr;
    bool sniffFirstBytes_ = false;
    bool readPaused_ = false;
};
