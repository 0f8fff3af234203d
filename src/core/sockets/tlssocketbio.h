// The transport under a TLS object: a non-blocking stream descriptor, read in pieces as large as
// the TLS object asks for (with read-ahead, its whole record buffer). A read that brings fewer
// bytes than asked for drains the socket, so later reads are refused as would-block without a
// system call until the owner re-arms: the readiness event reports anything that arrives after.
#pragma once

#include <openssl/bio.h>

#include <cstdint>

class TlsSocketBio {
  public:
    // A BIO over the descriptor, which it does not own; null when it cannot be made.
    static BIO* create(int descriptor);
    // The state of a BIO made by create(), else null.
    static TlsSocketBio* of(BIO* bio);

    // Reads go to the socket again.
    void rearm() { drained_ = false; }
    // Until rearm(), the TLS object gets only the bytes it already holds.
    void stopReading() { drained_ = true; }

    // Socket reads made, and those of them that found nothing (would block).
    uint64_t socketReads() const { return socketReads_; }
    uint64_t emptyReads() const { return emptyReads_; }

  private:
    explicit TlsSocketBio(int descriptor) : descriptor_(descriptor) {}

    struct Method {
        BIO_METHOD* functions;
        int type;
    };

    static const Method& method();
    static int create(BIO* bio);
    static int destroy(BIO* bio);
    static int read(BIO* bio, char* data, int length);
    static int write(BIO* bio, const char* data, int length);
    static long control(BIO* bio, int command, long number, void* pointer);

    int descriptor_;
    bool drained_ = false;
    bool endOfStream_ = false;
    uint64_t socketReads_ = 0;
    uint64_t emptyReads_ = 0;
};
