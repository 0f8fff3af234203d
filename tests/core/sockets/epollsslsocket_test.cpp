/*
 * Runs EpollSSLSocket as TLS client and as TLS server against real peers and checks handshakes,
 * certificate checks, bounded and paused reading, buffered writing and deletion during a write. In
 * most tests a fixture runs an event loop on its own thread, and the other end is a blocking
 * OpenSSL server thread, an openssl child process or a plain TCP client. Sockets and their hooks
 * belong to the loop thread, so the test body reaches them through call_on_loop or
 * loop_eventually. Accepted sockets and clients share one vector, which is emptied on the loop
 * before the loop stops.
 */
#include "sockets/epollsslsocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/utilities.h"
#include "eventloop/epollthread.h"
#include "loop_call.h"
#include "released_on_close.h"
#include "socket_test_data.h"
#include "sockets/epollsocketlistener.h"
#include "test_pki.h"
#include "tick_loop.h"

namespace {

using namespace std::chrono_literals;

constexpr int kLoopWaitMs = 5;
// Used for the client's send buffer and the peer's receive buffer alike, so that a peer that stops
// reading soon blocks the client's TLS writes.
constexpr int kSmallSocketBufferBytes = 4096;
// Bounds blocking socket calls to 10 seconds, so that a broken exchange fails its test instead of
// hanging it.
constexpr timeval kPeerPatience{10, 0};

// TLS writes go through write(2): a peer that has gone must not end the test binary.
const bool kNoSigpipe = signal(SIGPIPE, SIG_IGN) != SIG_ERR;

// The identities are issued by the authorities above them, so the authorities must stay declared
// first. foreignServer carries the same names as server and differs in its issuer, while
// elsewhereServer has the right issuer and another name: each breaks one part of the verification.
struct Pki {
    TestCertificateAuthority ca{"Test CA"};
    TestCertificateAuthority otherCa{"Other CA"};
    TestIdentity server = ca.issue("localhost", "DNS:localhost,IP:127.0.0.1");
    TestIdentity foreignServer = otherCa.issue("localhost", "DNS:localhost,IP:127.0.0.1");
    TestIdentity elsewhereServer = ca.issue("elsewhere.example", "DNS:elsewhere.example");
};

const Pki& pki() {
    // Made on first use and then shared by the tests, so the certificates are issued once per run
    // of the binary.
    static const Pki made;
    return made;
}

void set_buffer(int fd, int option, int bytes) {
    // A failed ASSERT in a helper returns from the helper alone; the caller goes on with the old
    // buffer size, though the test is marked as failed.
    ASSERT_EQ(setsockopt(fd, SOL_SOCKET, option, &bytes, sizeof bytes), 0);
}

// Records what the socket reports and lets a test add behaviour through hooks. The hooks run on
// the loop thread inside the socket's own callbacks, so what they capture by reference must live
// as long as callbacks can still come.
class TestSslSocket : public EpollSSLSocket {
  public:
    using EpollSSLSocket::EpollSSLSocket;
    void onData(const char* data, int length) override {
        // Appended before the hook runs, so a hook that looks at `received` already finds the new
        // bytes there.
        received.append(data, static_cast<size_t>(length));
        if (dataHook)
            dataHook(data, length);
    }
    void onClosed() override { ++closed; }
    // Called without a check for an empty hook, and an empty std::function throws: a socket that
    // is going to connect needs this hook set beforehand.
    void onConnected() override { connectedHook(); }
    void onWritable() override {
        ++writableCalls;
        // The base class does the actual work on a writable socket; without this call the counter
        // would run and nothing would be sent.
        EpollSSLSocket::onWritable();
    }
    void onWriteDrained() override { ++drained; }
    void onEvent(const epoll_event& event) override {
        // The event is handled first, so eventHook marks its end: whatever dataHook tallied during
        // the event is complete by then.
        EpollSSLSocket::onEvent(event);
        if (eventHook)
            eventHook();
    }

    std::string received;
    int closed = 0, writableCalls = 0, drained = 0;
    std::function<void(const char*, int)> dataHook;
    std::function<void()> connectedHook;
    std::function<void()> eventHook;
};

// Every accepted connection becomes a server-side TestSslSocket.
class SslListener : public EpollSocketListener {
  public:
    SslListener(EPollThread* thread, SSL_CTX* context,
                std::vector<std::unique_ptr<TestSslSocket>>& sockets)
        : EpollSocketListener(thread), context_(context), sockets_(sockets) {}
    void onAccept(int descriptor, const sockaddr*, socklen_t, bool) override {
        // The socket goes into the vector before the hook sees it. The vector holds pointers, so
        // the reference given to the hook stays valid when later connections make the vector grow.
        sockets_.push_back(std::make_unique<TestSslSocket>(thread(), context_, descriptor, true));
        if (acceptHook)
            acceptHook(*sockets_.back());
    }
    std::function<void(TestSslSocket&)> acceptHook;

  private:
    SSL_CTX* context_;
    // Borrowed from the fixture, which declares its vector before its listener and so destroys it
    // after the listener.
    std::vector<std::unique_ptr<TestSslSocket>>& sockets_;
};

std::string tls_read_exactly(SSL* ssl, size_t length) {
    std::string got;
    char buffer[16384];
    while (got.size() < length) {
        // Asks for no more than is still missing, so bytes beyond `length` stay in the TLS object
        // for the next call.
        const int n =
            SSL_read(ssl, buffer, static_cast<int>(std::min(sizeof buffer, length - got.size())));
        // An error, a timeout or the end of the connection stops the reading. The caller then gets
        // a shorter string, which its comparison has to notice.
        if (n <= 0)
            break;
        got.append(buffer, static_cast<size_t>(n));
    }
    return got;
}

void tls_write_all(SSL* ssl, const std::string& bytes) {
    // On a blocking descriptor SSL_write by default returns once the whole buffer is written, so
    // one call is enough.
    ASSERT_EQ(SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size())),
              static_cast<int>(bytes.size()));
}

struct PeerOptions {
    // Spent after the TCP connection is accepted and before the TLS handshake is answered, which
    // leaves the client connected but unable to send its data.
    std::chrono::milliseconds handshakeDelay{0};
    int receiveBufferBytes = 0;  // 0: the system's default
};

// A blocking TLS server on its own thread for one connection on a free loopback port: it
// completes the handshake, runs the session and ends with a close notification.
class TlsPeer {
  public:
    TlsPeer(SSL_CTX* context, std::function<void(SSL*)> session, PeerOptions options = {}) {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Set before listening, so the accepted connection advertises the small window.
        if (options.receiveBufferBytes > 0)
            set_buffer(listener_, SO_RCVBUF, options.receiveBufferBytes);
        sockaddr_in address = loopback(0);
        socklen_t length = sizeof address;
        EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&address), length), 0);
        // Bound and listening before the constructor returns, so a client may connect at once: its
        // connection waits in the backlog until the thread accepts it.
        EXPECT_EQ(listen(listener_, 1), 0);
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        // Context pointer, session and options are copied, because the constructor's parameters
        // are gone while the thread runs. What the session itself captures by reference must
        // outlive the join, so tests declare those variables before the peer.
        thread_ = std::thread([=, this] { run(context, session, options); });
    }
    ~TlsPeer() {
        // The thread polls and accepts on listener_, so it has to end before the descriptor is
        // closed.
        join();
        close(listener_);
    }

    void join() {
        // Tests may join early to read results; the destructor then finds nothing left to join.
        if (thread_.joinable())
            thread_.join();
    }
    uint16_t port() const { return port_; }
    // Read after join().
    bool handshakeFailed() const { return handshakeFailed_; }

  private:
    void run(SSL_CTX* context, const std::function<void(SSL*)>& session, PeerOptions options) {
        // If no client arrives within 10 seconds the thread gives up, so join() cannot wait
        // forever for a connection. handshakeFailed_ stays false in that case.
        pollfd waiting{listener_, POLLIN, 0};
        if (poll(&waiting, 1, 10000) != 1)
            return;
        const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &kPeerPatience, sizeof kPeerPatience);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &kPeerPatience, sizeof kPeerPatience);
        std::this_thread::sleep_for(options.handshakeDelay);
        SSL* ssl = SSL_new(context);
        SSL_set_fd(ssl, fd);
        // The server's handshake completes only after the client's last handshake message. A
        // client that refuses the certificate never sends it, so its refusal shows here as a
        // failed accept.
        if (SSL_accept(ssl) == 1) {
            session(ssl);
            // Sends the close notification without waiting for the client's own. The client takes
            // it as an orderly end, which is why many tests wait for closed == 1.
            SSL_shutdown(ssl);
        } else {
            handshakeFailed_ = true;
        }
        // SSL_set_fd leaves the descriptor with the caller, so freeing the TLS object does not
        // close it.
        SSL_free(ssl);
        close(fd);
    }

    int listener_ = -1;
    uint16_t port_ = 0;
    // Written by the peer's thread without a lock; joining that thread is what makes the value
    // ready to read.
    bool handshakeFailed_ = false;
    std::thread thread_;
};

// A child process with pipes on its standard input and output.
class Subprocess {
  public:
    explicit Subprocess(const std::vector<std::string>& args) {
        int in[2], out[2];
        // Close-on-exec keeps the original pipe ends out of the child. The copies that dup2 makes
        // below do not inherit the flag, so the child keeps just its standard input and output.
        EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
        // Built before the fork: other threads may be running, and a child forked from such a
        // process should not allocate memory before exec. The pointers refer to the strings in
        // `args`, and execvp needs the closing null pointer.
        std::vector<char*> argv;
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], STDIN_FILENO);
            dup2(out[1], STDOUT_FILENO);
            execvp(argv[0], argv.data());
            // Reached only when exec fails. _exit skips the exit handlers and buffered output that
            // the child inherited from the test binary.
            _exit(127);
        }
        // The parent must let go of the child's ends: while it held the write end of the output
        // pipe, a read would never report that the child has ended.
        close(in[0]);
        close(out[1]);
        input_ = in[1];
        output_ = out[0];
    }
    ~Subprocess() {
        close(input_);
        close(output_);
        kill(pid_, SIGTERM);
        // Collects the child's exit status, so that no zombie stays behind and the child is gone
        // when the destructor returns.
        waitpid(pid_, nullptr, 0);
    }

    bool send(const std::string& text) {
        // One write, with a partial one reported as failure; meant for short texts that fit into
        // the pipe.
        return ::write(input_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }

    // What the child printed until `text` appeared, it ended or 10 seconds passed.
    std::string readUntil(const std::string& text) {
        std::string got;
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        // Searches the whole text gathered so far, so a match split over two reads is found too.
        // The result may be shorter than `text`, or hold more than it.
        while (got.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd ready{output_, POLLIN, 0};
            // Waits 100 ms at most, so that the deadline is looked at again even when the child
            // prints nothing.
            if (poll(&ready, 1, 100) != 1)
                continue;
            char buffer[4096];
            const ssize_t n = read(output_, buffer, sizeof buffer);
            if (n <= 0)
                break;
            got.append(buffer, static_cast<size_t>(n));
        }
        return got;
    }

  private:
    pid_t pid_;
    int input_, output_;
};

// Owns the loop, the sockets of both sides and the listener. Members are destroyed in reverse
// order, so the loop object outlives the handlers made for it.
class SslSocketTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(kNoSigpipe);
        ASSERT_TRUE(loop.start());
    }
    void TearDown() override {
        // The handlers are handed over for deletion on the loop's own thread while it still runs;
        // stopping and joining come after that.
        call_on_loop(loop, [&] {
            if (listener)
                listener.release()->deleteLater();
            dropSockets();
        });
        loop.stop();
        loop.join();
    }

    // A client that connects to the port, starts TLS for `host` once connected and writes `first`
    // right away, before the handshake has completed.
    TestSslSocket* connectClient(SSL_CTX* context, uint16_t port, const std::string& host,
                                 const std::string& first, int sendBufferBytes = 0) {
        TestSslSocket* client = nullptr;
        call_on_loop(loop, [&] {
            sockets.push_back(std::make_unique<TestSslSocket>(&loop, context, -1, false));
            client = sockets.back().get();
            // Runs after connectClient has returned, so it copies what it needs. `client` is
            // already assigned here, and the copy holds the real pointer. The hook must be in
            // place before connect() below.
            client->connectedHook = [=] {
                if (sendBufferBytes > 0)
                    set_buffer(client->descriptor(), SO_SNDBUF, sendBufferBytes);
                client->startSsl(false, host);
                // Before the handshake is done the bytes are only buffered, yet write() reports
                // them as taken. With an empty `first` both sides of the comparison are 0.
                EXPECT_EQ(client->write(first.data(), static_cast<int>(first.size()), true),
                          static_cast<int>(first.size()));
            };
            ASSERT_TRUE(client->connect("127.0.0.1", std::to_string(port)));
        });
        return client;
    }

    // Handlers die through deleteLater: a loop call runs while the loop dispatches.
    void dropSockets() {
        for (auto& socket : sockets)
            socket.release()->deleteLater();
        sockets.clear();
    }

    uint16_t listenTls(SSL_CTX* context) {
        uint16_t port = 0;
        call_on_loop(loop, [&] {
            // Accepted sockets land in the same vector as clients; a test that only listens can
            // therefore find its server sockets by index.
            listener = std::make_unique<SslListener>(&loop, context, sockets);
            ASSERT_TRUE(listener->listen("127.0.0.1", "0"));
            port = listener->localPort();
        });
        return port;
    }

    EPollThread loop{"tls", kLoopWaitMs, true};
    std::vector<std::unique_ptr<TestSslSocket>> sockets;  // touched on the loop only
    std::unique_ptr<SslListener> listener;
};

TEST_F(SslSocketTest, ClientRoundTripWaitsForTheHandshakeWithoutSpinning) {
    const auto serverContext = make_server_context(pki().server);
    const auto clientContext = make_client_context(&pki().ca);
    // A TLS record carries at most 16384 bytes, so 100000 bytes take at least seven.
    const std::string reply = pattern(100000);  // several records
    std::string peerGot;
    // The peer takes its time before answering the handshake; the client's first bytes wait
    // meanwhile without write interest.
    TlsPeer peer(serverContext.get(),
                 [&](SSL* ssl) {
                     peerGot = tls_read_exactly(ssl, 4);
                     tls_write_all(ssl, reply);
                 },
                 {.handshakeDelay = 300ms});
    TestSslSocket* client = connectClient(clientContext.get(), peer.port(), "localhost", "ping");
    // The peer closes right after its reply, so this also shows that the bytes ahead of the close
    // notification are delivered first.
    ASSERT_TRUE(loop_eventually(loop, [&] { return client->closed == 1; }));
    call_on_loop(loop, [&] {
        EXPECT_TRUE(client->received == reply) << client->received.size() << " bytes arrived";
        EXPECT_FALSE(client->verificationFailed());
        EXPECT_NE(client->ssl(), nullptr);  // stays until released
        // An idle socket is almost always writable, so write interest kept on during the 300 ms
        // would have made the loop call onWritable pass after pass.
        EXPECT_LT(client->writableCalls, 20);
        // The first call gives up the TLS object and says so; the second finds none left.
        EXPECT_TRUE(client->releaseSsl());
        EXPECT_FALSE(client->releaseSsl());
    });
    EXPECT_EQ(peerGot, "ping");
}

// A peer that sends far more than one event reads: each event takes a bounded share, and every
// byte still arrives, in order. In full records and in records of one byte, of which the TLS
// object's read-ahead buffer holds hundreds.
TEST_F(SslSocketTest, OneEventReadsABoundedShareOfAFloodingPeer) {
    // What one read ahead can hold (a record and its overhead), and a one-byte record's overhead.
    constexpr size_t kReadAheadBytes = EpollSSLSocket::kTlsRecordBytes + 512;
    constexpr size_t kRecordOverhead = 22;
    struct Case {
        size_t recordBytes;
        size_t floodBytes;
    } cases[] = {{16384, 4 << 20}, {1, 40000}};
    // The sizes give 256 full records in the first case and 40000 one-byte records in the second,
    // far more than one event is allowed to read.
    const auto serverContext = make_server_context(pki().server);
    const auto clientContext = make_client_context(&pki().ca);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.recordBytes);
        const std::string flood = pattern(c.floodBytes);
        TlsPeer peer(serverContext.get(), [&](SSL* ssl) {
            // One write per piece makes one record per piece, as a piece is never larger than a
            // record can carry.
            for (size_t at = 0; at < flood.size(); at += c.recordBytes)
                tls_write_all(ssl, flood.substr(at, c.recordBytes));
        });
        TestSslSocket* client = connectClient(clientContext.get(), peer.port(), "localhost", "");
        size_t thisEvent = 0, mostInOneEvent = 0;
        bool paused = false;
        call_on_loop(loop, [&] {
            // Closes the tally of the event that has just ended: the largest one is kept and the
            // count starts again at zero.
            client->eventHook = [&] {
                mostInOneEvent = std::max(mostInOneEvent, thisEvent);
                thisEvent = 0;
            };
            client->dataHook = [&](const char*, int length) {
                thisEvent += size_t(length);
                // Once, so that the peer fills the socket while this event waits.
                if (!paused) {
                    paused = true;
                    std::this_thread::sleep_for(200ms);
                }
            };
        });
        EXPECT_TRUE(loop_eventually(loop, [&] { return client->received.size() >= flood.size(); }));
        peer.join();
        call_on_loop(loop, [&] {
            // Bytes delivered since the last event hook are counted too, so they cannot escape the
            // bound.
            mostInOneEvent = std::max(mostInOneEvent, thisEvent);
            EXPECT_EQ(client->received, flood);
            // The hooks refer to variables of this pass, while the client stays in the fixture's
            // vector until the test ends.
            client->eventHook = nullptr;
            client->dataHook = nullptr;
        });
        // At most kMaxReadsPerEvent records, plus the whole records the TLS object held.
        const size_t held = kReadAheadBytes / (c.recordBytes + kRecordOverhead) + 1;
        EXPECT_LE(mostInOneEvent, (EpollSSLSocket::kMaxReadsPerEvent + held) * c.recordBytes);
        EXPECT_GT(mostInOneEvent, 0u);
    }
}

// Paused, the socket reads nothing, not even the rest of the event that paused it; resumed, it
// reads at once what waited, and every byte arrives in order.
TEST_F(SslSocketTest, PausedReadingTakesNothingUntilResumed) {
    const auto serverContext = make_server_context(pki().server);
    const auto clientContext = make_client_context(&pki().ca);
    const std::string flood = pattern(1 << 20);
    TlsPeer peer(serverContext.get(), [&](SSL* ssl) { tls_write_all(ssl, flood); });
    TestSslSocket* client = connectClient(clientContext.get(), peer.port(), "localhost", "");
    size_t whenPaused = 0;
    call_on_loop(loop, [&] {
        client->dataHook = [&](const char*, int) {
            if (whenPaused == 0) {
                // Takes the full size received rather than this call's length, because data may
                // have arrived before the hook was set. Pausing from inside onData is the hard
                // case: the event in progress has to stop as well.
                whenPaused = client->received.size();
                client->pauseReading(true);
            }
        };
    });
    ASSERT_TRUE(loop_eventually(loop, [&] { return whenPaused > 0; }));
    std::this_thread::sleep_for(300ms);  // passes of the loop while the peer's bytes wait
    call_on_loop(loop, [&] {
        EXPECT_EQ(client->received.size(), whenPaused);
        EXPECT_TRUE(client->readingPaused());
        client->pauseReading(false);
        // No pass of the loop lies between resuming and this check, so the bytes must have been
        // read inside pauseReading itself.
        EXPECT_GT(client->received.size(), whenPaused) << "read at once on resuming";
    });
    EXPECT_TRUE(loop_eventually(loop, [&] { return client->received.size() >= flood.size(); }));
    peer.join();
    call_on_loop(loop, [&] { EXPECT_EQ(client->received, flood); });
}

TEST_F(SslSocketTest, VerificationOutcomes) {
    const auto trustingContext = make_client_context(&pki().ca);
    const auto carelessContext = make_client_context(nullptr);
    const auto goodServer = make_server_context(pki().server);
    const auto foreignServer = make_server_context(pki().foreignServer);
    const auto elsewhereServer = make_server_context(pki().elsewhereServer);
    struct Case {
        const char* name;
        SSL_CTX* client;
        SSL_CTX* server;
        std::string host;
        // One flag decides the whole expectation: a connection that is let through gets its echo
        // and reports no failed check, and a refused one gets nothing, reports the failure and
        // makes the peer's handshake fail.
        bool connects;
    } cases[] = {
        {"trusted, matching name", trustingContext.get(), goodServer.get(), "localhost", true},
        {"trusted, matching address", trustingContext.get(), goodServer.get(), "127.0.0.1", true},
        {"certificate of another CA", trustingContext.get(), foreignServer.get(), "localhost",
         false},
        {"wrong host name", trustingContext.get(), goodServer.get(), "wrong.example", false},
        {"wrong address", trustingContext.get(), goodServer.get(), "127.0.0.2", false},
        // Without a name the address connected to is checked.
        {"no name, matching address", trustingContext.get(), goodServer.get(), "", true},
        {"no name, trusted for another host", trustingContext.get(), elsewhereServer.get(), "",
         false},
        // Without verification nothing is refused and a normal end is not a failed check.
        {"no verification", carelessContext.get(), foreignServer.get(), "wrong.example", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestSslSocket* client = nullptr;
        {
            TlsPeer peer(c.server, [](SSL* ssl) { tls_write_all(ssl, tls_read_exactly(ssl, 4)); });
            client = connectClient(c.client, peer.port(), c.host, "ping");
            // Both outcomes end here: the peer closes after its echo, or the client closes by
            // itself when it refuses the certificate.
            ASSERT_TRUE(loop_eventually(loop, [&] { return client->closed == 1; }));
            // Needed before handshakeFailed() is read, since the peer's thread sets it.
            peer.join();
            EXPECT_EQ(peer.handshakeFailed(), !c.connects);
        }
        call_on_loop(loop, [&] {
            EXPECT_EQ(client->received, c.connects ? "ping" : "");
            EXPECT_EQ(client->verificationFailed(), !c.connects);
            // A closed socket gives up its descriptor, whichever way it ended.
            EXPECT_EQ(client->descriptor(), -1);
        });
    }
}

// A client started on an adopted descriptor has no name to check a verified certificate
// against: it refuses the connection instead of taking any certificate the CA signed.
TEST_F(SslSocketTest, VerifyingClientWithoutAnyHostNameIsClosed) {
    const auto trustingContext = make_client_context(&pki().ca);
    const auto goodServer = make_server_context(pki().server);
    TlsPeer peer(goodServer.get(), [](SSL*) {});
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(peer.port());
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    call_on_loop(loop, [&] {
        // The descriptor is connected already, so neither connect() nor startSsl() ever supplies a
        // name. The refusal happens inside the constructor, where a virtual call cannot yet reach
        // TestSslSocket, so `closed` could not show it.
        sockets.push_back(std::make_unique<TestSslSocket>(&loop, trustingContext.get(), fd, false));
        EXPECT_EQ(sockets.back()->descriptor(), -1);
    });
    peer.join();
    // The connection ends without a completed handshake, so the peer's accept fails.
    EXPECT_TRUE(peer.handshakeFailed());
}

TEST_F(SslSocketTest, ServerSideAgainstOpensslClient) {
    const auto serverContext = make_server_context(pki().server);
    const uint16_t port = listenTls(serverContext.get());
    call_on_loop(loop, [&] {
        listener->acceptHook = [](TestSslSocket& server) {
            server.dataHook = [&server](const char* data, int length) {
                EXPECT_EQ(server.write(data, length, true), length);
            };
        };
    });
    // mkstemp writes the final name over the X characters, so this must be a writable array. Its
    // descriptor is closed at once because the file is written by name.
    char caPath[] = "/tmp/tls-test-ca-XXXXXX";
    close(mkstemp(caPath));
    ASSERT_TRUE(write_file(caPath, pki().ca.pem()));
    {
        // The child checks issuer and host name itself and gives up if either is wrong. With
        // -quiet it prints no session details, so its output can be compared with the echoed line
        // exactly. The block ends the child before the CA file is removed.
        Subprocess client({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port),
                           "-CAfile", caPath, "-verify_return_error", "-verify_hostname",
                           "localhost", "-servername", "localhost", "-quiet"});
        const std::string line = "across the real client\n";
        ASSERT_TRUE(client.send(line));
        EXPECT_EQ(client.readUntil(line), line);
        call_on_loop(loop, [&] {
            ASSERT_EQ(sockets.size(), 1u);
            EXPECT_EQ(sockets[0]->received, line);
            ASSERT_NE(sockets[0]->ssl(), nullptr);
            // Shows that the echo really went through a finished TLS handshake and not through the
            // plain path.
            EXPECT_TRUE(SSL_is_init_finished(sockets[0]->ssl()));
        });
    }
    unlink(caPath);
}

TEST_F(SslSocketTest, PlainRequestsOnTheServerSide) {
    const auto serverContext = make_server_context(pki().server);
    const uint16_t port = listenTls(serverContext.get());
    const std::string response = "HTTP/1.1 301 Moved\r\nContent-Length: 0\r\n\r\n";
    call_on_loop(loop, [&] {
        listener->acceptHook = [&](TestSslSocket& server) {
            server.dataHook = [&server, &response](const char*, int) {
                // A request may arrive in pieces; the answer goes out once the blank line that
                // ends the headers is there.
                if (server.received.ends_with("\r\n\r\n"))
                    server.write(response.data(), static_cast<int>(response.size()), true);
            };
        };
    });
    struct Case {
        std::string request;
        bool plain;  // reaches onData unencrypted and is answered
    } cases[] = {
        {"GET /index.html HTTP/1.1\r\nHost: unit\r\n\r\n", true},
        // Only "GET " is let through; anything else starts TLS, which recognises the request.
        {"POST /api HTTP/1.1\r\nHost: unit\r\nContent-Length: 0\r\n\r\n", false},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].request);
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in address = loopback(port);
        ASSERT_EQ(connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &kPeerPatience, sizeof kPeerPatience);
        ASSERT_EQ(::write(fd, cases[i].request.data(), cases[i].request.size()),
                  static_cast<ssize_t>(cases[i].request.size()));
        // Sized to the expected answer, so MSG_WAITALL returns as soon as the whole answer is in,
        // without waiting for the server to close. A refused request ends in 0 or -1 instead.
        std::string answer(response.size(), '\0');
        const ssize_t got = recv(fd, answer.data(), answer.size(), MSG_WAITALL);
        close(fd);
        if (cases[i].plain)
            EXPECT_EQ(answer, response);
        else
            EXPECT_LE(got, 0) << "a refused request gets no answer";
        // Each pass adds one accepted socket and none is removed, so socket i belongs to case i.
        // The plain one closes because the client has closed its end.
        ASSERT_TRUE(loop_eventually(
            loop, [&] { return sockets.size() == i + 1 && sockets[i]->closed == 1; }));
        call_on_loop(loop, [&] {
            TestSslSocket& server = *sockets[i];
            EXPECT_EQ(server.received, cases[i].plain ? cases[i].request : "");
            // A plain request never gets a TLS object. For the refused one it exists, and
            // plainHttpSeen() tells that it met plain HTTP instead of a handshake.
            EXPECT_EQ(server.ssl() == nullptr, cases[i].plain);
            EXPECT_EQ(server.plainHttpSeen(), !cases[i].plain);
        });
    }
}

// A client TLS object whose handshake over a socket pair has completed, after which the peer hung
// up: the next TLS write fails.
SSL* handshake_then_hang_up(SSL_CTX* client, SSL_CTX* server, int& descriptor) {
    int ends[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    // Both ends block during the handshake, so the server side needs a thread of its own.
    std::thread peer([&] {
        SSL* ssl = SSL_new(server);
        SSL_set_fd(ssl, ends[1]);
        EXPECT_EQ(SSL_accept(ssl), 1);
        // Freed without SSL_shutdown, so no close notification is sent and the client's TLS object
        // still takes the connection as open.
        SSL_free(ssl);
        close(ends[1]);
    });
    SSL* ssl = SSL_new(client);
    SSL_set_fd(ssl, ends[0]);
    EXPECT_EQ(SSL_connect(ssl), 1);
    // The peer's end is closed for certain once the join returns, which makes the failure of the
    // next write certain too.
    peer.join();
    // Descriptor and TLS object both pass to the caller; freeing one does not close the other.
    descriptor = ends[0];
    return ssl;
}

TEST(SslSocketOwner, DeletesTheSocketFromOnClosedWhileItsWriteRunsFromATickOrAPostedCall) {
    // The write goes to a peer that has hung up, which would end the process if SIGPIPE were not
    // ignored.
    ASSERT_TRUE(kNoSigpipe);
    const auto serverContext = make_server_context(pki().server);
    const auto clientContext = make_client_context(&pki().ca);
    for (const bool posted : {false, true}) {
        SCOPED_TRACE(posted ? "posted call" : "tick");
        int descriptor = -1;
        SSL* ssl = handshake_then_hang_up(clientContext.get(), serverContext.get(), descriptor);
        TickLoop loop;
        ReleasedOnClose<EpollSSLSocket>* socket = nullptr;
        bool destroyed = false;
        std::function<void()> writeOut = [&] {
            // The finished TLS object is handed over with its descriptor, so the socket can send
            // from its first write on. That write returns 3 although its flush fails: the bytes
            // were taken into the buffer before the connection was found dead.
            socket = new ReleasedOnClose<EpollSSLSocket>(
                socket, destroyed, &loop, clientContext.get(), descriptor, false, ssl);
            // The flush inside fails and the owner lets go of the socket there.
            EXPECT_EQ(socket->write("now", 3, true), 3);
            // The owner has already let go, but write() is still on the stack, so the deletion has
            // to wait until the call has unwound.
            EXPECT_FALSE(destroyed);
        };
        run_once(loop, writeOut, posted);
        // By the time the single run is over, the postponed deletion must have happened.
        EXPECT_TRUE(destroyed);
        EXPECT_EQ(socket, nullptr);
    }
}

TEST(SslSocketBuffers, WriteAndReserveStopAtTheBufferSize) {
    // This loop is never started, so the test may use its sockets directly from its own thread.
    EPollThread loop("buffers", kLoopWaitMs, false);
    const std::string bytes = pattern(200000);
    // Without a connection nothing leaves the buffer, so its limits can be measured exactly.
    auto socket = std::make_unique<TestSslSocket>(&loop, nullptr, -1, false);
    EXPECT_EQ(socket->write(bytes.data(), 200000, true), EpollSSLSocket::kBufferBytes);
    // A full buffer takes 0 bytes and reports no error. Reserving one byte gives null, while
    // reserving none still succeeds.
    EXPECT_EQ(socket->write(bytes.data(), 1, true), 0);
    EXPECT_EQ(socket->reserveWriteSpace(1), nullptr);
    EXPECT_NE(socket->reserveWriteSpace(0), nullptr);

    socket = std::make_unique<TestSslSocket>(&loop, nullptr, -1, false);
    constexpr int kFree = EpollSSLSocket::kBufferBytes - 1000;
    ASSERT_EQ(socket->write(bytes.data(), 1000, false), 1000);
    EXPECT_EQ(socket->reserveWriteSpace(kFree + 1), nullptr);
    EXPECT_EQ(socket->reserveWriteSpace(-1), nullptr);
    EXPECT_NE(socket->reserveWriteSpace(kFree), nullptr);
    // The successful reservation counts as used space: 1000 written and kFree reserved fill the
    // buffer, so not even one more byte fits.
    EXPECT_EQ(socket->write(bytes.data(), 1, false), 0);
}

// A peer that stops reading makes a TLS write wait: the primary buffer stays as it is, new bytes
// go to the secondary one, and everything arrives in order once the peer reads again, also when
// the connection was handed to another socket object meanwhile.
TEST_F(SslSocketTest, BacklogGoesOutInOrder) {
    const auto serverContext = make_server_context(pki().server);
    const auto clientContext = make_client_context(&pki().ca);
    constexpr int kSecond = 60000;
    // What remains of the secondary buffer after kSecond bytes, so that both buffers end up
    // exactly full.
    constexpr int kReserved = EpollSSLSocket::kBufferBytes - kSecond;
    const std::string payload = pattern(200000 + kSecond + kReserved);
    // The first write offers 200000 bytes but only kBufferBytes are taken, so the rest of that
    // stretch is left out. What the peer should get is twice kBufferBytes: the full primary
    // buffer, then 60000 written and kReserved reserved bytes.
    const std::string written = payload.substr(0, EpollSSLSocket::kBufferBytes) +
                                payload.substr(200000, kSecond + kReserved);
    for (const bool moved : {false, true}) {
        SCOPED_TRACE(moved ? "after assignSocket" : "same socket");
        // Keeps the peer from reading until the client has filled both buffers. It can be set
        // once, so each pass makes a new one.
        std::promise<void> go;
        std::string peerGot;
        TlsPeer peer(serverContext.get(),
                     [&](SSL* ssl) {
                         tls_write_all(ssl, tls_read_exactly(ssl, 2));
                         go.get_future().wait();
                         peerGot = tls_read_exactly(ssl, written.size());
                         tls_write_all(ssl, "thanks");
                     },
                     {.receiveBufferBytes = kSmallSocketBufferBytes});
        TestSslSocket* client = connectClient(clientContext.get(), peer.port(), "localhost", "hi",
                                              kSmallSocketBufferBytes);
        // The echo proves that the handshake is done, so what blocks from here on is the data
        // itself.
        ASSERT_TRUE(loop_eventually(loop, [&] { return client->received == "hi"; }));
        TestSslSocket* sender = client;
        call_on_loop(loop, [&] {
            EXPECT_EQ(client->write(payload.data(), 200000, true), EpollSSLSocket::kBufferBytes);
            // OpenSSL expects a write that could not finish to be repeated with the same bytes,
            // which is why the primary buffer may not change while one is pending.
            ASSERT_TRUE(client->writePending());
            EXPECT_EQ(client->write(payload.data() + 200000, kSecond, true), kSecond);
            EXPECT_EQ(client->reserveWriteSpace(kReserved + 1), nullptr);
            char* space = client->reserveWriteSpace(kReserved);
            ASSERT_NE(space, nullptr);
            // Reserved bytes are queued without a further call, so they are filled in before
            // control goes back to the loop, which may send them.
            memcpy(space, payload.data() + 200000 + kSecond, kReserved);
            // Forgets drains from the echo, so that the check below counts those of this backlog.
            client->drained = 0;
            if (!moved)
                return;
            sockets.push_back(
                std::make_unique<TestSslSocket>(&loop, clientContext.get(), -1, false));
            sender = sockets.back().get();
            SSL* const ssl = client->ssl();
            const int descriptor = client->descriptor();
            // The refused call must leave both sides as they were: the client keeps its TLS object
            // and the other socket gets no descriptor.
            EXPECT_FALSE(client->assignSocket(*sender)) << "taken while holding a TLS object";
            EXPECT_EQ(client->ssl(), ssl);
            EXPECT_EQ(sender->descriptor(), -1);
            // Moves descriptor, TLS object and both buffers, including the pending write. The old
            // socket is left empty, with its whole buffer free again.
            ASSERT_TRUE(sender->assignSocket(*client));
            EXPECT_EQ(client->descriptor(), -1);
            EXPECT_EQ(client->ssl(), nullptr);
            EXPECT_FALSE(client->writePending());
            EXPECT_NE(client->reserveWriteSpace(EpollSSLSocket::kBufferBytes), nullptr);
            EXPECT_EQ(sender->ssl(), ssl);
            EXPECT_EQ(sender->descriptor(), descriptor);
            EXPECT_TRUE(sender->writePending());
        });
        // Both buffers are full and any move is done, so the peer may start reading.
        go.set_value();
        // The peer sends this after it has read the whole backlog, so peerGot is complete as well.
        ASSERT_TRUE(loop_eventually(loop, [&] { return sender->received.ends_with("thanks"); }));
        call_on_loop(loop, [&] {
            EXPECT_GE(sender->drained, 1);
            // After a move new data reaches the new socket alone, and the old one keeps what it
            // had received before.
            EXPECT_EQ(client->received, moved ? "hi" : "hithanks");
        });
        EXPECT_TRUE(peerGot == written) << peerGot.size() << " of " << written.size() << " bytes";
        // Clears this pass's sockets on the loop thread, so that the next pass starts with an
        // empty vector.
        call_on_loop(loop, [&] { dropSockets(); });
    }
}

}  // namespace
