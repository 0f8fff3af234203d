// The TCP data transport's reader, fed through a connection on one end of a socket pair: the
// reply head and the frames cut at every offset, oversized heads, refused frames, the request.
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "log_capture.h"
#include "tcp_transport_fixture.h"

namespace {

// The shortest reply that completes the upgrade, 24 bytes with the blank line. Frames may follow
// directly behind it in the same read.
const std::string kCreated = "HTTP/1.1 201 Created\r\n\r\n";

class TcpTransportReaderTest : public TcpTransportTest {
  protected:
    // A new transport whose connection holds one end of a fresh socket pair.
    void open() {
        // Tests call open() many times. The old peer end is closed first, and the new transport
        // starts without half-read bytes from the previous round.
        closePeer();
        newTransport();
        int ends[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, ends), 0);
        ASSERT_TRUE(connection().assignSocket(ends[0]));
        peer_ = ends[1];
        // The tunnel outlives the transports, so its list would still hold the packets of the
        // round before.
        tunnel.delivered.clear();
    }
    void closePeer() {
        if (peer_ != -1)
            ::close(peer_);
        peer_ = -1;
    }
    void TearDown() override { closePeer(); }
    // Calling onData directly lets the test decide where the stream is cut, which a real socket
    // would not guarantee.
    void feed(const std::string& bytes) { connection().onData(bytes.data(), int(bytes.size())); }
    // Bytes the transport wrote towards the peer so far.
    std::string written() {
        std::string out;
        char buffer[4096];
        // The read doesn't block: it ends when nothing more is waiting or the other end has
        // closed.
        for (ssize_t n; (n = recv(peer_, buffer, sizeof buffer, MSG_DONTWAIT)) > 0;)
            out.append(buffer, size_t(n));
        return out;
    }

    int peer_ = -1;
};

// The packets cover an empty payload, the largest one allowed and short ones behind it. The
// fragment 0x01020304 has four different bytes, so a wrong byte order would show.
const std::vector<DeliveredPacket> kStreamPackets = {
    {0xFFFF, 0, ""}, {3, 7, "abc"}, {4, 0x01020304, std::string(1990, 'x')},
    {5, 9, "de"},    {6, 10, "f"},
};

std::string stream_frames() {
    std::string out;
    uint16_t sequence = 1;
    for (const DeliveredPacket& p : kStreamPackets)
        out += tcp_frame(sequence++, p.flow, p.fragment, p.payload);
    return out;
}

TEST_F(TcpTransportReaderTest, ReplyAndFramesCutAtEveryOffsetAreDeliveredOnce) {
    const std::string stream = kCreated + stream_frames();
    // The cuts run from 1 to one less than the size, so neither piece is empty. Those below 24
    // split the reply, 24 falls between reply and frames, and the rest split a head or a payload.
    for (size_t cut = 1; cut < stream.size(); ++cut) {
        open();
        feed(stream.substr(0, cut));
        feed(stream.substr(cut));
        ASSERT_EQ(tunnel.delivered, kStreamPackets) << "cut at " << cut;
        ASSERT_EQ(channel->state, kChannelConnected) << "cut at " << cut;
    }
}

TEST_F(TcpTransportReaderTest, StreamInSmallPiecesIsDeliveredAndNothingIsAFrameBeforeTheReply) {
    const std::string stream = kCreated + stream_frames();
    // Sizes up to 11 include one byte less and one byte more than the 10-byte frame head.
    for (size_t piece = 1; piece <= 11; ++piece) {
        open();
        for (size_t at = 0; at < stream.size(); at += piece) {
            feed(stream.substr(at, piece));
            // The reply is still incomplete here. With pieces of 5 the state is checked up to byte
            // 20; the next piece ends the reply and also carries the first byte of a frame.
            if (at + piece < kCreated.size()) {
                ASSERT_EQ(channel->state, kChannelHandshake) << "piece " << piece;
            }
        }
        ASSERT_EQ(tunnel.delivered, kStreamPackets) << "piece " << piece;
    }
}

TEST_F(TcpTransportReaderTest, NineByteRemainderWaitsWithoutTouchingTheChannel) {
    open();
    const std::string frame = tcp_frame(1, 2, 3, "payload");
    // Nine bytes are one short of a head, so the size isn't complete yet. The reader has to keep
    // them and count nothing for acknowledgement.
    feed(kCreated + frame.substr(0, 9));
    EXPECT_TRUE(tunnel.delivered.empty());
    EXPECT_EQ(channel->pendingAckCount, 0);
    feed(frame.substr(9));
    ASSERT_EQ(tunnel.delivered.size(), 1u);
    EXPECT_EQ(tunnel.delivered[0], (DeliveredPacket{2, 3, "payload"}));
    EXPECT_EQ(channel->pendingAckCount, 1);
}

TEST_F(TcpTransportReaderTest, FrameOverTwoThousandBytesClosesWholeOrInPieces) {
    std::string head = tcp_frame(1, 2, 3, "");
    // The last two bytes of the head are the payload size, high byte first: 1991 is 7 * 256 + 199.
    // With the head that makes 2001 bytes, one too many.
    head[8] = char(1991 >> 8);
    head[9] = char(1991 & 0xff);
    // No payload follows, so the head alone must cause the refusal. In pieces of 4 it is complete
    // with the third.
    for (const size_t piece : {head.size(), size_t(4), size_t(1)}) {
        LogCapture log;
        open();
        // A good frame goes first to show that the stream worked; it is the one delivery counted
        // at the end.
        feed(kCreated + tcp_frame(1, 2, 3, "ok"));
        for (size_t at = 0; at < head.size(); at += piece)
            feed(head.substr(at, piece));
        EXPECT_TRUE(log.contains("Got invalid tcp data packet!")) << "piece " << piece;
        EXPECT_EQ(connection().descriptor(), -1) << "piece " << piece;
        EXPECT_EQ(channel->state, kChannelDisconnected) << "piece " << piece;
        EXPECT_EQ(tunnel.delivered.size(), 1u);
    }
}

// A refusal is the flow receiver's window being full, which a link running ahead of a slower one
// causes under normal load: closing the connection would drop a working link and the frames
// queued behind the refused one, which the peer would have to resend as well.
TEST_F(TcpTransportReaderTest, RefusedFrameIsNotAcknowledgedAndTheStreamGoesOn) {
    LogCapture log;
    open();
    feed(kCreated);
    tunnel.refuseNext = true;
    // Both frames arrive in one read, so the second is already waiting behind the refused one and
    // must still be handled.
    feed(tcp_frame(1, 2, 3, "first") + tcp_frame(2, 2, 4, "second"));
    EXPECT_TRUE(log.contains("Could not process data packet"));
    EXPECT_NE(connection().descriptor(), -1);
    ASSERT_EQ(tunnel.delivered.size(), 1u);
    EXPECT_EQ(tunnel.delivered[0].payload, "second");
    // Only the second frame counts. The refused one stays unacknowledged, so the peer can send it
    // again.
    EXPECT_EQ(channel->pendingAckCount, 1);
}

struct BadReply {
    const char* name;
    std::string bytes;
    std::vector<std::string> lines;
};

TEST_F(TcpTransportReaderTest, RepliesOtherThanCreatedCloseAndDisconnect) {
    // Status 101 is refused too, although it is the usual answer to an upgrade. The endless head
    // has no blank line, so the length limit must end it. Control bytes are expected escaped in
    // the log.
    const std::vector<BadReply> cases = {
        {"200",
         "HTTP/1.1 200 OK\r\nServer: a\x01z\r\n\r\n",
         {"TCP Handshake failed: 200: OK", "Server: a\\x01z\\r\\n"}},
        {"101",
         "HTTP/1.1 101 Switching Protocols\r\n\r\n",
         {"TCP Handshake failed: 101: Switching Protocols"}},
        {"unparsable", "\x1b[2J\r\n\r\n", {"Got bad TCP response \\x1b[2J\\r\\n\\r\\n"}},
        {"endless head",
         "HTTP/1.1 201 Created\r\nX: " + std::string(2100, 'a'),
         {"TCP Handshake failed: reply head longer than 2000 bytes"}},
    };
    for (const BadReply& reply : cases) {
        LogCapture log;
        open();
        feed(reply.bytes);
        for (const std::string& line : reply.lines)
            EXPECT_TRUE(log.contains(line)) << reply.name << ": " << line;
        EXPECT_EQ(connection().descriptor(), -1) << reply.name;
        EXPECT_EQ(channel->state, kChannelDisconnected) << reply.name;
        EXPECT_TRUE(tunnel.delivered.empty()) << reply.name;
    }
}

TEST_F(TcpTransportReaderTest, FramesGoOutOnlyAfterTheUpgradeAsHeadAndPayload) {
    open();
    auto& transport = static_cast<BondingChannelTCPDataTransport&>(*channel->dataTransport);
    const uint8_t payload[] = {'h', 'i'};
    // Before the reply a packet is refused and not kept: the bytes compared at the end don't
    // contain it.
    EXPECT_FALSE(transport.sendDataPacket(1, 2, 3, payload, sizeof payload));
    feed(kCreated);
    // The arguments are sequence, flow and fragment, with different bytes in each so that swapped
    // fields or bytes would show.
    EXPECT_TRUE(transport.sendDataPacket(0xABCD, 0x0102, 0x03040506, payload, sizeof payload));
    EXPECT_TRUE(transport.sendDataPacket(7, 0xFFFF, 0, nullptr, 0));
    // Moves what is still queued to the socket before written() reads the other end.
    transport.flush();
    EXPECT_EQ(written(), tcp_frame(0xABCD, 0x0102, 0x03040506, "hi") + tcp_frame(7, 0xFFFF, 0, ""));
}

TEST_F(TcpTransportTest, ModesOtherThanTheThreeBuildNothingAndTcpBuildsAFreshTransport) {
    EXPECT_TRUE(channel->createDataTransport(int(TransportMode::Tcp)));
    // The second call finds a transport already in place and must replace it without failing.
    EXPECT_TRUE(channel->createDataTransport(int(TransportMode::Tcp)));
    EXPECT_NE(dynamic_cast<BondingChannelTCPDataTransport*>(channel->dataTransport.get()), nullptr);
    EXPECT_FALSE(channel->createDataTransport(3));
    // A refused mode also removes the TCP transport that was there, so the channel is left with
    // none.
    EXPECT_EQ(channel->dataTransport, nullptr);
}

}  // namespace
