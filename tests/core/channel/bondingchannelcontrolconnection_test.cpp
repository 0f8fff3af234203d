// The control connection of a channel: whole packets out, received bytes cut into packets with
// only an incomplete tail kept, and what a closed connection leaves behind.
#include "channel/bondingchannelcontrolconnection.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "channel_fixture.h"
#include "control_bytes.h"
#include "log_capture.h"
#include "loop_call.h"
#include "test_pki.h"

namespace {

using namespace control_bytes;
using namespace std::chrono_literals;
using Slot = SentPacketSlot;

constexpr size_t kReadBytes = 65536;  // the most one socket read hands over

struct ControlConnection : ChannelFixture {
    BondingChannelControlConnection& connection() { return *channel->controlConnection; }

    // As the socket does it: reads of at most 64 KiB, each followed by the end of its event.
    void receive(const Bytes& bytes) {
        for (size_t at = 0; at < bytes.size() && connection().descriptor() != -1;
             at += kReadBytes) {
            const size_t length = std::min(kReadBytes, bytes.size() - at);
            connection().onData(reinterpret_cast<const char*>(bytes.data() + at), int(length));
            tunnel.afterControlRead();
        }
    }

    void inFlight(uint16_t first, int count) {
        for (int i = 0; i < count; ++i)
            channel->packetTable[uint16_t(first + i)] = {Slot::kInFlight, 0xffff, 0, kStart};
    }
};

TEST_F(ControlConnection, HalfPacketDiesWithItsConnection) {
    connectControl();
    const Bytes response = text_packet(7, 1, 0xffff, R"({"a":1})");
    receive(Bytes(response.begin(), response.begin() + 9));
    EXPECT_EQ(channel->controlBufferFill, 9);

    LogCapture log;
    connection().closeIfOpen();
    EXPECT_TRUE(log.contains("/0 Connection closed"));
    EXPECT_EQ(channel->state, kChannelDisconnected);
    EXPECT_EQ(channel->controlBufferFill, 0);

    connectControl();
    receive(response);
    EXPECT_EQ(tunnel.remoteSettings, nlohmann::json::parse(R"({"a":1})"))
        << "read from its own first byte, not behind the old half";
}

TEST_F(ControlConnection, ClosingLogsOnlyWhereTheChannelWasInUse) {
    struct Case {
        int32_t state;
        bool logged;
    };
    for (const Case c : {Case{kChannelConnected, true}, Case{kChannelStalled, true},
                         Case{kChannelConnecting, true}, Case{kChannelHandshake, false},
                         Case{kChannelDisconnected, false}}) {
        connectControl();
        channel->state = c.state;
        LogCapture log;
        connection().closeIfOpen();
        EXPECT_EQ(log.contains("Connection closed"), c.logged) << c.state;
        EXPECT_EQ(channel->state, kChannelDisconnected);
        EXPECT_EQ(channel->lastAckTime, tunnel.now);
    }
}

TEST_F(ControlConnection, LargestPacketsArriveInPieces) {
    connectControl();
    const std::string longest = R"({"a":")" + std::string(0xffff - 8, 'x') + R"("})";
    ASSERT_EQ(longest.size(), 0xffffu);
    std::vector<uint16_t> all(0xffff);
    for (size_t n = 0; n < all.size(); ++n)
        all[n] = uint16_t(n);
    inFlight(0, 0xffff);

    receive(cat({text_packet(7, 1, 0xffff, longest), ack(2, all), values_request(3, 0)}));
    EXPECT_EQ(tunnel.remoteSettings["a"].get<std::string>().size(), 0xffffu - 8);
    int acked = 0;
    for (const Slot& slot : channel->packetTable)
        acked += slot.state == Slot::kAcked;
    EXPECT_EQ(acked, 0xffff);
    EXPECT_EQ(channel->controlBufferFill, 0);
    EXPECT_NE(connection().descriptor(), -1);
}

TEST_F(ControlConnection, UnreadableBytesFillingTheBufferCloseTheConnection) {
    connectControl();
    LogCapture log;
    receive(cat({head(1, 11), Bytes(BondingChannel::kControlBufferBytes, 0)}));
    EXPECT_TRUE(log.contains("control packet too big"));
    EXPECT_EQ(connection().descriptor(), -1);
    EXPECT_EQ(channel->state, kChannelDisconnected);
    EXPECT_EQ(channel->controlBufferFill, 0);
}

TEST_F(ControlConnection, AnyControlDataRevivesAStalledChannel) {
    connectControl();
    channel->state = kChannelStalled;
    tunnel.nextRebuildTime = 99;
    advance(5000);
    receive({0});
    EXPECT_EQ(channel->state, kChannelConnected);
    EXPECT_EQ(channel->lastAckTime, tunnel.now);
    EXPECT_EQ(tunnel.nextRebuildTime, 0u);
}

TEST_F(ControlConnection, PacketsAreBufferedWholeOrRefused) {
    const std::vector<uint8_t> packet(8, 0x55);
    EXPECT_FALSE(connection().sendControlPacket(packet.data(), 8, true)) << "no connection";

    connectControl();
    const std::vector<uint8_t> tooBig(EpollSSLSocket::kBufferBytes + 1, 0x11);
    EXPECT_FALSE(connection().sendControlPacket(tooBig.data(), int(tooBig.size()), false));
    EXPECT_FALSE(connection().sendControlPacket(packet.data(), -1, false));
    EXPECT_EQ(connection().bufferedBytes(), 0);

    const int almost = EpollSSLSocket::kBufferBytes - 8;
    ASSERT_TRUE(connection().sendControlPacket(tooBig.data(), almost, false));
    EXPECT_FALSE(connection().sendControlPacket(packet.data(), 9, false)) << "one byte over";
    EXPECT_EQ(connection().bufferedBytes(), almost);
    EXPECT_TRUE(connection().sendControlPacket(packet.data(), 8, false));
    EXPECT_EQ(connection().bufferedBytes(), EpollSSLSocket::kBufferBytes);
    EXPECT_NE(connection().descriptor(), -1) << "a refusal does not close";

    std::vector<uint8_t> received;
    for (int flush = 0; flush < 100 && connection().bufferedBytes() > 0; ++flush) {
        ASSERT_TRUE(connection().sendControlPacket(nullptr, 0, true));
        const std::vector<uint8_t> more = drainControl();
        received.insert(received.end(), more.begin(), more.end());
    }
    EXPECT_EQ(received.size(), size_t(EpollSSLSocket::kBufferBytes));
    EXPECT_EQ(std::vector<uint8_t>(received.end() - 8, received.end()), packet);
    EXPECT_EQ(tunnel.errors.takeReport(kStart), std::nullopt) << "no write error";
}

// Over a real TLS connection to a server on loopback.

// TLS writes go through write(2): a peer that has gone must not end the test binary.
const bool kNoSigpipe = signal(SIGPIPE, SIG_IGN) != SIG_ERR;

// The shutdown notice disconnects every channel, as the client's tunnel does.
class ClientLikeTunnel : public BondingTunnel {
  public:
    using BondingTunnel::BondingTunnel;
    void onRemoteShutdown() override {
        ++shutdowns;
        for (size_t n = 0; n < BondingChannel::kPacketTableSize; ++n)
            if (channels[0]->packetTable[n].state == SentPacketSlot::kAcked)
                ackedAtShutdown.push_back(uint16_t(n));
        for (const auto& channel : channels)
            channel->controlConnection->closeIfOpen();
    }
    int shutdowns = 0;
    std::vector<uint16_t> ackedAtShutdown;
};

// Stands in for the channel handshake: connects, starts TLS and hands the connection over.
class HandshakeSocket : public EpollSSLSocket {
  public:
    HandshakeSocket(EPollThread* thread, SSL_CTX* context, BondingChannel& channel)
        : EpollSSLSocket(thread, context, -1, false), channel_(channel) {}
    void onConnected() override {
        startSsl(false, "localhost");
        EXPECT_TRUE(channel_.controlConnection->assignSocket(*this));
        deleteLater();
    }
    void onData(const char*, int) override {}

  private:
    BondingChannel& channel_;
};

// A blocking TLS server for one connection on a free loopback port, on its own thread.
class BondingServer {
  public:
    BondingServer(SSL_CTX* context, std::function<void(SSL*)> session) {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&address), length), 0);
        EXPECT_EQ(listen(listener_, 1), 0);
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([=, this] { run(context, session); });
    }
    ~BondingServer() {
        join();
        close(listener_);
    }
    // The session is over: what it read may be looked at.
    void join() {
        if (thread_.joinable())
            thread_.join();
    }
    uint16_t port() const { return port_; }

  private:
    void run(SSL_CTX* context, const std::function<void(SSL*)>& session) {
        pollfd waiting{listener_, POLLIN, 0};
        if (poll(&waiting, 1, 10000) != 1)
            return;
        const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        const timeval patience{10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
        SSL* ssl = SSL_new(context);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1)
            session(ssl);
        SSL_free(ssl);
        close(fd);
    }

    int listener_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
};

void tls_write(SSL* ssl, const Bytes& bytes) {
    ASSERT_EQ(SSL_write(ssl, bytes.data(), int(bytes.size())), int(bytes.size()));
}

// Everything until the client closes.
std::string tls_read_all(SSL* ssl) {
    std::string got;
    char buffer[16384];
    for (int n; (n = SSL_read(ssl, buffer, sizeof buffer)) > 0;)
        got.append(buffer, size_t(n));
    return got;
}

// A client-like tunnel on a loop of its own, with one connected channel whose control connection
// a TLS connect to the test server brings up.
class ControlConnectionTls : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(kNoSigpipe); }
    void TearDown() override {
        if (!started_)
            return;
        call_on_loop(loop, [&] { tunnel.reset(); });
        loop.stop();
        loop.join();
    }

    // Starts the loop, then on it: the tunnel and its channel, `prepare(channel, now)`, and a
    // Socket connecting to the server on `port` for the channel. The server runs before the loop
    // starts: the count of empty reads depends on that order under the emulator.
    template <typename Socket>
    void connectChannel(uint16_t port,
                        const std::function<void(BondingChannel&, uint64_t)>& prepare = {}) {
        ASSERT_TRUE(started_ = loop.start());
        call_on_loop(loop, [&] {
            tunnel = std::make_unique<ClientLikeTunnel>(&loop);
            tunnel->channels.push_back(std::make_unique<BondingChannel>(tunnel.get(), 0));
            channel = tunnel->channels[0].get();
            channel->state = kChannelConnected;
            if (prepare)
                prepare(*channel, tunnel->now);
            auto* socket = new Socket(&loop, clientContext.get(), *channel);
            ASSERT_TRUE(socket->connect("127.0.0.1", std::to_string(port)));
        });
    }

    TestCertificateAuthority ca{"Test CA"};
    const TestIdentity identity = ca.issue("localhost", "DNS:localhost,IP:127.0.0.1");
    const SslContextPtr serverContext = make_server_context(identity);
    const SslContextPtr clientContext = make_client_context(&ca);
    EPollThread loop{"main", 5, true};
    std::unique_ptr<ClientLikeTunnel> tunnel;
    BondingChannel* channel = nullptr;

  private:
    bool started_ = false;
};

TEST_F(ControlConnectionTls, ServerPacketsAnsweredUntilItsShutdownNotice) {
    std::string reply;
    BondingServer server(serverContext.get(), [&](SSL* ssl) {
        const Bytes request = values_request(1, 0xffff);
        tls_write(ssl, Bytes(request.begin(), request.begin() + 3));
        tls_write(ssl, Bytes(request.begin() + 3, request.end()));
        tls_write(ssl, cat({ack(2, {5}), shutdown(3), values_request(4, 0xffff)}));
        reply = tls_read_all(ssl);
    });

    connectChannel<HandshakeSocket>(server.port(), [](BondingChannel& c, uint64_t now) {
        c.packetTable[5] = {SentPacketSlot::kInFlight, 0xffff, 0, now};
    });
    ASSERT_TRUE(loop_eventually(loop, [&] { return tunnel->shutdowns > 0; }));
    call_on_loop(loop, [&] {
        EXPECT_EQ(tunnel->shutdowns, 1);
        EXPECT_EQ(channel->ackedHead, 6) << "number 5 acknowledged with a time sample";
        EXPECT_EQ(channel->state, kChannelDisconnected);
        EXPECT_EQ(channel->controlBufferFill, 0);
        EXPECT_EQ(channel->controlConnection->descriptor(), -1);
        EXPECT_EQ(channel->controlConnection->ssl(), nullptr);
    });
    server.join();
    const std::vector<SentPacket> responses = read_responses(reply);
    ASSERT_EQ(responses.size(), 1u) << "the request after the notice is not answered";
    EXPECT_EQ(responses[0].type, 7u);
    EXPECT_EQ(responses[0].index, 0xffff);
    call_on_loop(loop, [&] {
        EXPECT_EQ(nlohmann::json::parse(responses[0].text),
                  tunnel->settings.toJson(kAccessRemoteRead, true));
        tunnel.reset();
    });
}

// TLS records cut the packet stream anywhere: at every byte of a pair of packets, many packets in
// one record, one packet over nine records. Every packet is read once. (How many socket reads that
// takes is up to the peer's timing; the socket BIO's tests pin down how it reads.)
TEST_F(ControlConnectionTls, PacketsCutAnywhereByTlsRecordsAreReadWhole) {
    constexpr uint16_t kCutBase = 200;
    constexpr uint16_t kManyBase = 400;
    constexpr uint16_t kManyInOneRecord = 300;
    constexpr uint16_t kLargestNumber = 0xffff;
    uint16_t sequence = 1;
    std::vector<Bytes> records;
    std::vector<uint16_t> expected;
    const size_t pairBytes = 2 * ack(0, {0}).size();
    for (uint16_t cut = 1; cut < pairBytes; ++cut) {
        const Bytes packets =
            cat({ack(sequence, {cut}), ack(uint16_t(sequence + 1), {uint16_t(kCutBase + cut)})});
        sequence = uint16_t(sequence + 2);
        records.emplace_back(packets.begin(), packets.begin() + cut);
        records.emplace_back(packets.begin() + cut, packets.end());
        expected.insert(expected.end(), {cut, uint16_t(kCutBase + cut)});
    }
    Bytes many;
    for (uint16_t n = 0; n < kManyInOneRecord; ++n) {
        many = cat({many, ack(sequence++, {uint16_t(kManyBase + n)})});
        expected.push_back(uint16_t(kManyBase + n));
    }
    records.push_back(many);
    // 131078 bytes, nine records: the largest packet a head can describe.
    records.push_back(ack(sequence++, std::vector<uint16_t>(0xffff, kLargestNumber)));
    expected.push_back(kLargestNumber);
    const uint16_t lastRead = uint16_t(sequence - 1);
    records.push_back(shutdown(sequence++));

    BondingServer server(serverContext.get(), [&](SSL* ssl) {
        for (const Bytes& record : records)
            tls_write(ssl, record);
        tls_read_all(ssl);
    });

    connectChannel<HandshakeSocket>(server.port(), [](BondingChannel& c, uint64_t now) {
        for (size_t n = 0; n < BondingChannel::kPacketTableSize; ++n)
            c.packetTable[n] = {SentPacketSlot::kInFlight, 0xffff, 0, now};
    });
    ASSERT_TRUE(loop_eventually(loop, [&] { return tunnel->shutdowns > 0; }));
    call_on_loop(loop, [&] {
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(tunnel->ackedAtShutdown, expected);
        EXPECT_EQ(tunnel->receiveSequence, lastRead);
        EXPECT_EQ(channel->controlBufferFill, 0);
    });
    server.join();
    call_on_loop(loop, [&] { tunnel.reset(); });
}

// A packet that no wait can make readable (a grouped acknowledgement over its size limit) is
// reported with the reason, and the tunnel's next tick ends the connection, whatever the server
// sends after it.
TEST_F(ControlConnectionTls, UnreadablePacketEndsTheConnectionAtTheNextTick) {
    BondingServer server(serverContext.get(), [&](SSL* ssl) {
        tls_write(ssl, cat({head(1, 8), le16(4097), Bytes(4097, 0)}));
        tls_write(ssl, ack(2, {5}));
        tls_read_all(ssl);
    });

    LogCapture log;
    connectChannel<HandshakeSocket>(server.port());
    ASSERT_TRUE(
        loop_eventually(loop, [&] { return log.contains("Invalid size for group ack packet"); }));
    call_on_loop(loop, [&] {
        EXPECT_NE(channel->controlConnection->descriptor(), -1);
        tunnel->tick();
        EXPECT_TRUE(log.contains("Restarting tunnel"));
        EXPECT_EQ(channel->controlConnection->descriptor(), -1);
        EXPECT_EQ(channel->controlBufferFill, 0);
        tunnel.reset();
    });
    server.join();
}

// As the channel handshake does it: reads its reply, then hands the connection over from inside
// that read, with the bytes of the read that follow the reply.
class HandOverOnReplySocket : public EpollSSLSocket {
  public:
    static constexpr int kReplyBytes = 5;
    HandOverOnReplySocket(EPollThread* thread, SSL_CTX* context, BondingChannel& channel)
        : EpollSSLSocket(thread, context, -1, false), channel_(channel) {}
    void onConnected() override { startSsl(false, "localhost"); }
    void onData(const char* data, int length) override {
        EXPECT_GE(length, kReplyBytes);
        EXPECT_TRUE(channel_.controlConnection->assignSocket(*this));
        channel_.onControlData(reinterpret_cast<const uint8_t*>(data) + kReplyBytes,
                               length - kReplyBytes);
        deleteLater();
    }

  private:
    BondingChannel& channel_;
};

// The reply and the first control packets arrive in one segment as separate TLS records: the
// handshake's read takes them all ahead, and the control connection must read the records the
// TLS object holds although the socket has nothing more to report.
TEST_F(ControlConnectionTls, RecordsReadAheadOfTheHandOverAreRead) {
    std::atomic<bool> accepted{false}, loopHeld{false}, written{false};
    BondingServer server(serverContext.get(), [&](SSL* ssl) {
        accepted = true;
        while (!loopHeld)
            std::this_thread::sleep_for(1ms);
        tls_write(ssl, Bytes{'R', 'E', 'P', 'L', 'Y'});
        tls_write(ssl, ack(1, {5}));
        tls_write(ssl, shutdown(2));
        written = true;
        tls_read_all(ssl);
    });

    connectChannel<HandOverOnReplySocket>(server.port(), [](BondingChannel& c, uint64_t now) {
        c.packetTable[5] = {SentPacketSlot::kInFlight, 0xffff, 0, now};
    });
    for (int i = 0; i < 10000 && !accepted; ++i)
        std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(accepted);
    // The loop waits until all three records are in its socket, then reads them at once.
    call_on_loop(loop, [&] {
        loopHeld = true;
        while (!written)
            std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(50ms);
    });
    ASSERT_TRUE(loop_eventually(
        loop, [&] { return tunnel->shutdowns > 0; }, 3s));
    call_on_loop(loop, [&] {
        EXPECT_EQ(tunnel->ackedAtShutdown, std::vector<uint16_t>{5});
        tunnel.reset();
    });
    server.join();
}

// The channel may go while its connection still has events due in the same pass (a tunnel
// destroyed from a posted call): the connection, deleted only after the pass, must not reach it.
TEST_F(ControlConnection, EventsAfterItsChannelIsGoneTouchNothing) {
    connectControl();
    ASSERT_EQ(::write(peer, "\0\0", 2), 2);
    struct Pass {
        ControlConnection* test;
    } pass{this};
    ASSERT_TRUE(loop.post(
        [](void* argument) {
            ControlConnection& test = *static_cast<Pass*>(argument)->test;
            BondingChannelControlConnection* connection = test.channel->controlConnection;
            test.channel.reset();
            epoll_event readable{};
            readable.events = EPOLLIN | EPOLLOUT | EPOLLHUP;
            readable.data.ptr = connection;
            connection->onEvent(readable);
            connection->onData("\0\0\0\0\0\0", 6);
            connection->onClosed();
            test.loop.stop();
        },
        &pass));
    loop.run();
}

}  // namespace
