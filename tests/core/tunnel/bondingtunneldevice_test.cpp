#include "tunnel/bondingtunneldevice.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/mount.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "log_capture.h"
#include "recording_tunnel.h"
#include "tun_test_network.h"
#include "tunnel/tunnelenvironment.h"

namespace {

using namespace tun_test;

constexpr int kQueuedRequests = 40;
// Host part of the peer address 10.9.0.77. The peer exists only as this address: tests write its
// packets by hand and read what the kernel sends to it.
constexpr uint8_t kFloodHost = 77;
constexpr uint16_t kFloodDevicePort = 9000;
constexpr int kFloodDatagrams = 3000;  // well past one queue's 500
constexpr int kPings = 10;

// Prefix, IPv4 and UDP headers from 10.9.0.<sourceHost>:sourcePort to the device's
// destinationPort, without payload (UDP checksum 0: none).
Bytes udp_packet(uint8_t sourceHost, uint16_t sourcePort, uint16_t destinationPort) {
    // An empty echo request has an 8-byte ICMP header, the size of a UDP header, so the UDP fields
    // overwrite it in place and the IPv4 total length stays right.
    Bytes b = icmp_echo(0, sourceHost, 0);
    uint8_t* ip = &b[kPrefixBytes];
    ip[9] = 17;
    // The sum covers its own field, so the old value must be cleared before the header is summed
    // again for the new protocol number.
    tun_test::store_be16(ip + 10, 0);
    tun_test::store_be16(ip + 10, internet_checksum(ip, kIpv4HeaderBytes));
    uint8_t* udp = ip + kIpv4HeaderBytes;
    tun_test::store_be16(udp, sourcePort);
    tun_test::store_be16(udp + 2, destinationPort);
    tun_test::store_be16(udp + 4, 8);
    tun_test::store_be16(udp + 6, 0);
    return b;
}

int sent_datagrams(int count, uint16_t toPort) {
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(toPort);
    to.sin_addr.s_addr = htonl(0x0a090000u | kFloodHost);
    sockaddr_in from = to;
    from.sin_port = htons(kFloodDevicePort);
    from.sin_addr.s_addr = htonl(0x0a090001u);
    int sent = 0;
    if (bind(s, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0) {
        const uint8_t byte = 0;
        for (int i = 0; i < count; ++i)
            sent += sendto(s, &byte, 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) == 1;
    }
    close(s);
    return sent;
}

class TunDeviceTest : public ::testing::Test {
  protected:
    // The order matters: the private network must exist before the environment opens the device,
    // and the interface must be up before packets can pass. A fatal failure here keeps the test
    // body from running.
    void SetUp() override {
        ASSERT_TRUE(enter_private_network());
        environment_ = std::make_unique<TunnelEnvironment>(&loop_, nlohmann::json::object());
        device_ = environment_->tunDevice();
        ASSERT_TRUE(device_->isOpen());
        ASSERT_TRUE(bring_up(device_->interfaceName()));
    }

    void sendEchoRequests(int count) {
        // Sequence numbers start at 1 because the flood test counts a packet as an echo reply only
        // when its sequence is above 0.
        for (int i = 1; i <= count; ++i) {
            const Bytes request = icmp_echo(static_cast<uint16_t>(i));
            ASSERT_TRUE(environment_->deliverPacket(request.data(), request.size(), -1));
        }
    }

    // One turn of every queue, outside the loop (which runs only once).
    void readEveryQueue() {
        const epoll_event readable{EPOLLIN, {}};
        for (size_t queue = 0; queue < device_->queueCount(); ++queue)
            device_->onQueueEvent(readable, queue);
    }

    // Turns of every queue as packets come, until `done` or a second without any.
    template <typename Done>
    void readUntil(Done done) {
        // `done` is asked before each wait, so a condition already met costs no time. A timeout
        // ends the loop just as quietly as success does, so callers must check the result
        // themselves.
        constexpr int kWaitMs = 1000;
        std::vector<pollfd> queues;
        for (int queue : queues_of(*device_))
            queues.push_back({queue, POLLIN, 0});
        while (!done() && poll(queues.data(), queues.size(), kWaitMs) > 0)
            readEveryQueue();
    }

    // Declared before the environment, which is built with a pointer to it: members are destroyed
    // in reverse order, so the loop outlives the environment.
    PassLoop loop_;
    std::unique_ptr<TunnelEnvironment> environment_;
    // Not owned; obtained from the environment and usable only while that lives.
    BondingTunnelDevice* device_ = nullptr;
};

// One event empties the driver's queue, so that the tunnel's rules and not the driver's full
// queue decide which flow loses packets.
TEST_F(TunDeviceTest, KernelAnswersAnEchoRequestAndOneEventReadsTheQueueEmpty) {
    RecordingTunnel tunnel(&loop_, "client");
    environment_->addTunnel(&tunnel);
    // The conversation's first reply comes before the kernel has learnt its queue.
    sendEchoRequests(1);
    // Takes the first reply out by hand, and the clear below forgets it, so that the passes count
    // only the 40 replies that follow.
    readEveryQueue();
    tunnel.packets.clear();
    sendEchoRequests(kQueuedRequests);

    // Each entry is the total recorded so far minus the earlier entries. With all 40 replies read
    // at once this gives 40 - 0 = 40, then 40 - 40 = 0 twice; a device reading in portions would
    // spread the count over several passes.
    std::vector<size_t> readPerPass;
    loop_.runPasses(3, [&] {
        size_t before = 0;
        for (size_t n : readPerPass)
            before += n;
        readPerPass.push_back(tunnel.packets.size() - before);
        return false;
    });
    EXPECT_EQ(readPerPass, (std::vector<size_t>{kQueuedRequests, 0, 0}));

    // Prefix included, in the order the requests went out.
    ASSERT_EQ(tunnel.packets.size(), size_t{kQueuedRequests});
    const Bytes request = icmp_echo(1);
    const Bytes& reply = tunnel.packets.front();
    EXPECT_EQ(reply.size(), request.size());
    // The prefix is two bytes of flags, here 0, then the protocol in network order: 0x0800 is
    // IPv4.
    EXPECT_EQ(Bytes(reply.begin(), reply.begin() + kPrefixBytes), (Bytes{0, 0, 0x08, 0x00}));
    for (int i = 0; i < kQueuedRequests; ++i)
        EXPECT_EQ(echo_reply_sequence(tunnel.packets[i]), i + 1);
}

TEST_F(TunDeviceTest, WithoutTunnelPacketsAreDrainedSilently) {
    sendEchoRequests(3);
    // Starts after the requests are delivered, so only lines logged while reading count.
    LogCapture log(logging::kInfo);
    loop_.runPasses(2, [] { return false; });
    EXPECT_TRUE(log.lines().empty());
    // Silence alone would also result from reading nothing; empty queues show that the replies
    // were really taken out.
    EXPECT_TRUE(read_packet(queues_of(*device_), 0).empty());
}

// The kernel keeps a conversation on the queue its packets from the tunnel were written to; a
// flood on one queue loses its excess there, and pings on another lose nothing.
TEST_F(TunDeviceTest, AFloodOverflowsOnlyItsOwnQueue) {
    ASSERT_EQ(device_->queueCount(), EpollTuntap::kTunQueues);
    RecordingTunnel tunnel(&loop_, "client");
    environment_->addTunnel(&tunnel);
    sendEchoRequests(1);
    readEveryQueue();
    const Bytes echo = icmp_echo(1);
    // queueFor() yields the queue's descriptor, not its index; the conversation test further down
    // compares it with a polled descriptor.
    const int echoQueue = device_->queueFor(echo.data(), echo.size());
    uint16_t floodPort = 40000;
    Bytes pin = udp_packet(kFloodHost, floodPort, kFloodDevicePort);
    // Tries source ports from 40000 upwards until the flood's conversation maps to a queue other
    // than the echo's. This can end only if the device has more than one queue.
    while (device_->queueFor(pin.data(), pin.size()) == echoQueue)
        pin = udp_packet(kFloodHost, ++floodPort, kFloodDevicePort);
    // Writing one packet of the conversation teaches the kernel its queue before the flood starts.
    // No socket is bound to port 9000 at this point, so the kernel may answer with an ICMP error;
    // the read and clear below keep that out of the counts.
    ASSERT_TRUE(device_->writePacket(pin.data(), pin.size()));
    readEveryQueue();
    tunnel.packets.clear();
    // Nothing is read between the flood and the pings, so the flood's queue is already overfull
    // when the ping replies arrive.
    ASSERT_EQ(sent_datagrams(kFloodDatagrams, floodPort), kFloodDatagrams);
    sendEchoRequests(kPings);
    loop_.runPasses(200, [&] { return false; });

    int replies = 0;
    for (const Bytes& packet : tunnel.packets)
        replies += echo_reply_sequence(packet) > 0;
    EXPECT_EQ(replies, kPings);
    // With 500 datagrams kept and 10 replies, 510 packets arrive, far below 3000. Reaching 3000
    // would mean that no overflow took place and the ping result proved nothing.
    EXPECT_LT(tunnel.packets.size(), size_t{kFloodDatagrams}) << "the flood's queue never filled";
}

// What the tunnel writes back goes to the queue the kernel chose for the conversation, so the
// kernel never moves it to another queue.
TEST_F(TunDeviceTest, AConversationIsWrittenToTheQueueItWasReadFrom) {
    RecordingTunnel tunnel(&loop_, "client");
    environment_->addTunnel(&tunnel);
    const uint16_t port = 41000;
    ASSERT_EQ(sent_datagrams(1, port), 1);
    std::vector<pollfd> queues;
    for (int queue : queues_of(*device_))
        queues.push_back({queue, POLLIN, 0});
    // Exactly one readable queue is required, which also guarantees that the search below finds an
    // entry and its result can be dereferenced.
    ASSERT_EQ(poll(queues.data(), queues.size(), 1000), 1);
    const int readFrom = std::find_if(queues.begin(), queues.end(), [](const pollfd& p) {
                             return p.revents != 0;
                         })->fd;
    readEveryQueue();
    ASSERT_EQ(tunnel.packets.size(), 1u);
    // The datagram's addresses and ports swapped, as a real answer would carry them. It is never
    // written; only the choice of queue is checked.
    const Bytes answer = udp_packet(kFloodHost, port, kFloodDevicePort);
    EXPECT_EQ(device_->queueFor(answer.data(), answer.size()), readFrom);
}

// A deleted interface leaves the descriptor reporting an error on every pass.
TEST_F(TunDeviceTest, ErrorWithoutDataClosesTheDevice) {
    RecordingTunnel tunnel(&loop_, "client");
    environment_->addTunnel(&tunnel);
    ASSERT_EQ(std::system(("ip link del " + std::string(device_->interfaceName())).c_str()), 0);
    LogCapture log;
    int passes = 0;
    // Stops at the pass that finds the device closed; the limit of 50 keeps a device that never
    // closes from hanging the test.
    loop_.runPasses(50, [&] { return ++passes == 50 || !device_->isOpen(); });
    EXPECT_FALSE(device_->isOpen());
    EXPECT_TRUE(log.contains("Closing tuntap device"));

    const Bytes request = icmp_echo(1);
    EXPECT_FALSE(environment_->deliverPacket(request.data(), request.size(), -1));
    EXPECT_TRUE(log.contains("No tuntap handle!"));
    EXPECT_TRUE(tunnel.packets.empty());
}

// Sum over an IPv4 packet's pseudo-header and transport part: 0 when its checksum is right.
uint16_t transport_check(const Bytes& packet) {
    // Relies on the total length field: the packet must really hold that many bytes after the
    // prefix. For a total of 1500 the transport part is 1480 bytes, 0x05c8, and enters the
    // pseudo-header as 0x05, 0xc8 after the two addresses, a zero and the protocol.
    const uint8_t* ip = &packet[kPrefixBytes];
    const size_t transportBytes = tun_test::load_be16(ip + 2) - kIpv4HeaderBytes;
    Bytes summed(ip + 12, ip + 20);
    summed.insert(summed.end(), {0, ip[9], uint8_t(transportBytes >> 8), uint8_t(transportBytes)});
    summed.insert(summed.end(), ip + kIpv4HeaderBytes, ip + kIpv4HeaderBytes + transportBytes);
    return internet_checksum(summed.data(), summed.size());
}

// The order of the conditions matters: the size check makes the header readable, and the match of
// total length and real size keeps transport_check() inside the packet.
bool is_complete_ipv4_packet(const Bytes& packet, uint8_t protocol) {
    return packet.size() >= kPrefixBytes + kIpv4HeaderBytes &&
           packet[kPrefixBytes + 9] == protocol &&
           tun_test::load_be16(&packet[kPrefixBytes + 2]) == packet.size() - kPrefixBytes &&
           internet_checksum(&packet[kPrefixBytes], kIpv4HeaderBytes) == 0 &&
           transport_check(packet) == 0;
}

sockaddr_in peer_address(uint16_t port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(0x0a090000u | kFloodHost);
    return to;
}

constexpr uint8_t kTcpSyn = 0x02, kTcpAck = 0x10;

// Prefix, IPv4 and TCP headers from the peer 10.9.0.<kFloodHost> to the device, then `payload`;
// window 65535, checksums right.
Bytes tcp_packet(uint16_t from, uint16_t to, uint32_t sequence, uint32_t ack, uint8_t flags,
                 const Bytes& options, const Bytes& payload = {}) {
    // The header length is stored in 32-bit words, so `options` must be a multiple of 4 bytes
    // long. Eight bytes of options give 28 / 4 = 7, stored as 0x70.
    const size_t tcpBytes = 20 + options.size();
    Bytes b = icmp_echo(0, kFloodHost, 0);
    // Only the prefix and IPv4 header are kept from the echo request. The TCP header is then added
    // as zeros, which leaves its checksum field at 0 for the sum at the end.
    b.resize(kPrefixBytes + kIpv4HeaderBytes);
    b.resize(b.size() + tcpBytes, 0);
    b.insert(b.end(), payload.begin(), payload.end());
    // Taken only after the buffer has its final size, since growing it may move the bytes.
    uint8_t* ip = &b[kPrefixBytes];
    ip[9] = 6;
    tun_test::store_be16(ip + 2, uint16_t(b.size() - kPrefixBytes));
    tun_test::store_be16(ip + 10, 0);
    tun_test::store_be16(ip + 10, internet_checksum(ip, kIpv4HeaderBytes));
    uint8_t* tcp = ip + kIpv4HeaderBytes;
    tun_test::store_be16(tcp, from);
    tun_test::store_be16(tcp + 2, to);
    for (int i = 0; i < 4; ++i) {
        tcp[4 + i] = uint8_t(sequence >> (24 - 8 * i));
        tcp[8 + i] = uint8_t(ack >> (24 - 8 * i));
    }
    tcp[12] = uint8_t(tcpBytes / 4 << 4);
    tcp[13] = flags;
    tun_test::store_be16(tcp + 14, 65535);
    std::copy(options.begin(), options.end(), tcp + 20);
    // Must come last: it covers ports, flags, options and payload, and finds the segment's length
    // through the IPv4 total length set above.
    tun_test::store_be16(tcp + 16, transport_check(b));
    return b;
}

uint32_t sequence_of(const Bytes& packet) {
    // Assumes an IPv4 header without options. The bytes are widened before shifting because a
    // shift by 24 could overflow a signed int.
    const uint8_t* t = &packet[kPrefixBytes + kIpv4HeaderBytes + 4];
    return uint32_t(t[0]) << 24 | uint32_t(t[1]) << 16 | uint32_t(t[2]) << 8 | t[3];
}

// A burst the kernel segments late (UDP_SEGMENT) reaches the tunnel as the datagrams it stands
// for, whether the device took it whole or the kernel split it first.
TEST_F(TunDeviceTest, AUdpBurstArrivesAsItsDatagrams) {
    RecordingTunnel tunnel(&loop_, "client");
    environment_->addTunnel(&tunnel);
    // 5500 bytes in segments of 1000 make five full datagrams and one of 500, hence the six
    // packets expected below.
    constexpr int kSegment = 1000, kBurst = 5500;
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(setsockopt(s, SOL_UDP, UDP_SEGMENT, &kSegment, sizeof kSegment), 0);
    Bytes payload(kBurst);
    // The pattern makes a wrong order visible: the six datagrams begin with 0, 200, 144, 88, 32
    // and 232.
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = uint8_t(i * 13);
    const sockaddr_in to = peer_address(kFloodDevicePort);
    ASSERT_EQ(sendto(s, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                     sizeof to),
              kBurst);
    close(s);
    loop_.runPasses(20, [&] { return tunnel.packets.size() >= 6; });

    ASSERT_EQ(tunnel.packets.size(), 6u);
    Bytes carried;
    for (const Bytes& packet : tunnel.packets) {
        EXPECT_TRUE(is_complete_ipv4_packet(packet, 17));
        // Skips the 8-byte UDP header. Payloads are joined in order of arrival, so the comparison
        // below also fails on reordered datagrams.
        carried.insert(carried.end(), packet.begin() + kPrefixBytes + kIpv4HeaderBytes + 8,
                       packet.end());
    }
    EXPECT_EQ(carried, payload);
    EXPECT_EQ(device_->offloadDrops(), 0u);
}

// The kernel's TCP, answered by hand through the device: its first window goes out as one
// burst where the device takes offloads, and reaches the tunnel as complete segments.
TEST_F(TunDeviceTest, ATcpBurstArrivesAsCompleteSegments) {
    RecordingTunnel tunnel(&loop_, "client");
    environment_->addTunnel(&tunnel);
    constexpr uint16_t kPeerPort = 5000;
    // Non-blocking, because this same thread must answer the handshake: a blocking connect would
    // wait for a SYN-ACK that only the lines below can write.
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const sockaddr_in to = peer_address(kPeerPort);
    connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    readUntil([&] { return !tunnel.packets.empty(); });
    ASSERT_FALSE(tunnel.packets.empty());
    // A copy, so that `synTcp` stays valid when the recorded packets are cleared.
    const Bytes syn = tunnel.packets.front();
    ASSERT_TRUE(is_complete_ipv4_packet(syn, 6));
    const uint8_t* synTcp = &syn[kPrefixBytes + kIpv4HeaderBytes];
    const uint32_t isn = uint32_t(synTcp[4]) << 24 | uint32_t(synTcp[5]) << 16 |
                         uint32_t(synTcp[6]) << 8 | synTcp[7];

    // SYN-ACK from the peer: sequence 0, window 65535 scaled by 2^7, MSS 1460.
    const uint32_t ack = isn + 1;
    // The single 1 is a no-op option that pads 4 + 3 option bytes to 8, as tcp_packet() needs a
    // multiple of 4.
    const Bytes answer = tcp_packet(kPeerPort, tun_test::load_be16(synTcp), 0, ack,
                                    kTcpSyn | kTcpAck, {2, 4, 0x05, 0xb4, 1, 3, 3, 7});
    tunnel.packets.clear();
    ASSERT_TRUE(device_->writePacket(answer.data(), answer.size()));

    // Ten segments of 1460 bytes would be 14600, so the kernel may send all of this without an
    // acknowledgement, and the test never writes one for the data.
    constexpr size_t kSent = 14000;  // within the first window of ten segments
    Bytes data(kSent);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(i * 29 + 1);
    // The socket becomes writable once the kernel has accepted the SYN-ACK.
    pollfd connected{s, POLLOUT, 0};
    ASSERT_EQ(poll(&connected, 1, 1000), 1);
    ASSERT_EQ(send(s, data.data(), data.size(), 0), ssize_t(kSent));
    // Keyed by offset in the stream, so data the kernel retransmits for lack of an acknowledgement
    // is counted once, and the pieces can be joined in order.
    std::map<uint32_t, Bytes> bySequence;
    size_t received = 0;
    readUntil([&] {
        for (const Bytes& packet : tunnel.packets) {
            EXPECT_TRUE(is_complete_ipv4_packet(packet, 6));
            // 1460 bytes of data and 40 of headers fill 1500; a burst passed on unsplit would
            // exceed it.
            EXPECT_LE(packet.size(), kPrefixBytes + 1500);
            const uint8_t* t = &packet[kPrefixBytes + kIpv4HeaderBytes];
            const size_t headers = kPrefixBytes + kIpv4HeaderBytes + (t[12] >> 4) * 4u;
            // Unsigned subtraction gives the distance from the first data byte even if the
            // sequence numbers wrap past 2^32.
            const uint32_t offset =
                (uint32_t(t[4]) << 24 | uint32_t(t[5]) << 16 | uint32_t(t[6]) << 8 | t[7]) - ack;
            if (packet.size() > headers &&
                bySequence.emplace(offset, Bytes(packet.begin() + headers, packet.end())).second)
                received += packet.size() - headers;
        }
        // The condition is evaluated again after each read, so packets already examined must go.
        tunnel.packets.clear();
        return received >= kSent;
    });
    close(s);
    Bytes carried;
    for (const auto& [offset, bytes] : bySequence) {
        // Each piece must begin where the previous one ended: after 1460 bytes the next offset has
        // to be 1460. A gap or an overlap fails here.
        EXPECT_EQ(offset, carried.size());
        carried.insert(carried.end(), bytes.begin(), bytes.end());
    }
    EXPECT_EQ(carried, data);
    EXPECT_EQ(device_->offloadDrops(), 0u);
}

// Segments from the tunnel that continue each other go to the kernel as one burst at the end of
// the pass; its TCP takes the data whole and in order.
TEST_F(TunDeviceTest, TheKernelTakesSegmentsWrittenAsABurst) {
    RecordingTunnel tunnel(&loop_, "client");
    environment_->addTunnel(&tunnel);
    constexpr uint16_t kPort = 6000, kPeerPort = 7000;
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(kPort);
    local.sin_addr.s_addr = htonl(0x0a090001u);
    ASSERT_EQ(bind(listener, reinterpret_cast<const sockaddr*>(&local), sizeof local), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    const Bytes mss = {2, 4, 0x05, 0xb4};
    // Both calls build identical bytes, so pointer and size agree, and the temporaries live until
    // the write has returned.
    ASSERT_TRUE(device_->writePacket(tcp_packet(kPeerPort, kPort, 0, 0, kTcpSyn, mss).data(),
                                     tcp_packet(kPeerPort, kPort, 0, 0, kTcpSyn, mss).size()));
    readUntil([&] { return !tunnel.packets.empty(); });
    ASSERT_EQ(tunnel.packets.size(), 1u);
    const uint32_t ack = sequence_of(tunnel.packets[0]) + 1;

    constexpr size_t kSegment = 1000, kSegments = 10;
    Bytes data(kSegment * kSegments);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(i * 31 + 3);
    // Completes the handshake: the peer's SYN used sequence 0, so its stream starts at 1.
    const Bytes handshake = tcp_packet(kPeerPort, kPort, 1, ack, kTcpAck, {});
    ASSERT_TRUE(device_->writePacket(handshake.data(), handshake.size()));
    for (size_t i = 0; i < kSegments; ++i) {
        // Segment 3, for example, has sequence 3001 and carries bytes 3000 to 3999, so each one
        // continues the last.
        const Bytes segment =
            tcp_packet(kPeerPort, kPort, uint32_t(1 + i * kSegment), ack, kTcpAck, {},
                       Bytes(data.begin() + i * kSegment, data.begin() + (i + 1) * kSegment));
        ASSERT_TRUE(device_->writePacket(segment.data(), segment.size()));
    }
    // The loop does not run in this test, so the end of the pass is signalled by hand.
    device_->onPass();

    pollfd pending{listener, POLLIN, 0};
    ASSERT_EQ(poll(&pending, 1, 1000), 1) << "the handshake did not complete";
    const int connection = accept(listener, nullptr, nullptr);
    ASSERT_GE(connection, 0);
    Bytes received(data.size());
    size_t got = 0;
    pollfd readable{connection, POLLIN, 0};
    // TCP may hand over the data in pieces of any size. The loop ends when all has come, after a
    // second without data, or on end of stream or error.
    while (got < received.size() && poll(&readable, 1, 1000) == 1) {
        const ssize_t n = read(connection, received.data() + got, received.size() - got);
        if (n <= 0)
            break;
        got += size_t(n);
    }
    close(connection);
    close(listener);
    EXPECT_EQ(got, data.size());
    EXPECT_EQ(received, data);
}

TEST_F(TunDeviceTest, WriteReportsWhetherTheSystemTookThePacket) {
    const Bytes request = icmp_echo(7);
    LogCapture log;
    EXPECT_TRUE(device_->writePacket(request.data(), request.size()));
    EXPECT_TRUE(log.lines().empty());
    // Read straight from the queues, with no tunnel or loop involved: the kernel's reply proves
    // that the packet really reached it.
    EXPECT_EQ(echo_reply_sequence(read_packet(queues_of(*device_))), 7);

    // A device that is down refuses what is written to it.
    const std::string down = "ip link set " + std::string(device_->interfaceName()) + " down";
    ASSERT_EQ(std::system(down.c_str()), 0);
    EXPECT_FALSE(device_->writePacket(request.data(), request.size()));
    // Error 5 is EIO, which the Linux tun driver returns while the interface is down.
    EXPECT_TRUE(log.contains("Packet Write returned -1 errno #5"));
}

// /dev/null in place of the driver: the open works, the device request does not.
TEST(TunDeviceFailure, RefusedDeviceRequestLeavesAnObjectWithoutDevice) {
    // A mount namespace of its own keeps the replaced device node from the rest of the system.
    // Making the mounts private is needed too, as shared ones would pass the bind mount on.
    ASSERT_EQ(unshare(CLONE_NEWNS | CLONE_NEWNET), 0);
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    ASSERT_EQ(mount("/dev/null", "/dev/net/tun", nullptr, MS_BIND, nullptr), 0);
    PassLoop loop;
    LogCapture log;
    TunnelEnvironment environment(&loop, nlohmann::json::object());
    // The environment still provides a device object, so callers ask isOpen() instead of testing
    // for null.
    EXPECT_FALSE(environment.tunDevice()->isOpen());
    EXPECT_EQ(log.lines(), std::vector<std::string>{"Could not create tunnel device"});

    const Bytes request = icmp_echo(1);
    for (int i = 0; i < 2; ++i)
        EXPECT_FALSE(environment.deliverPacket(request.data(), request.size(), -1));
    // One line from the failed creation and one for each of the two refused packets.
    EXPECT_EQ(log.lines().size(), 3u);
    EXPECT_TRUE(log.contains("No tuntap handle!"));
}

}  // namespace
