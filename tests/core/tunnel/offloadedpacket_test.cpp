#include "tunnel/offloadedpacket.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tun_test_network.h"

namespace {

using tun_test::Bytes;
using tun_test::internet_checksum;
using tun_test::load_be16;
using tun_test::store_be16;

constexpr size_t kPrefix = tun_test::kPrefixBytes;
constexpr uint8_t kTcp = 6, kUdp = 17;
constexpr size_t kTcpOptionsBytes = 12;          // timestamps, as Linux sends them
constexpr uint32_t kFirstSequence = 0xfffff000;  // wraps within the burst
constexpr uint16_t kFirstId = 0xfffe;            // wraps within the burst

uint32_t load_be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

struct Burst {
    bool ipv6;
    bool udp;
    size_t segmentBytes;
    size_t payloadBytes;
    uint8_t tcpFlags;
};

size_t ip_header_bytes(bool ipv6) {
    return ipv6 ? 40 : 20;
}

size_t transport_header_bytes(bool udp) {
    return udp ? 8 : 20 + kTcpOptionsBytes;
}

// Prefix, IP header and transport header as the kernel hands a burst over: lengths of the whole
// burst, no transport checksum.
Bytes burst_packet(const Burst& b) {
    const size_t ipBytes = ip_header_bytes(b.ipv6);
    const size_t headers = kPrefix + ipBytes + transport_header_bytes(b.udp);
    Bytes p(headers + b.payloadBytes, 0);
    store_be16(&p[2], b.ipv6 ? 0x86dd : 0x0800);
    uint8_t* ip = &p[kPrefix];
    const uint8_t protocol = b.udp ? kUdp : kTcp;
    if (b.ipv6) {
        ip[0] = 0x60;
        store_be16(ip + 4, uint16_t(p.size() - kPrefix - ipBytes));
        ip[6] = protocol;
        ip[7] = 64;
        for (int i = 0; i < 32; ++i)
            ip[8 + i] = uint8_t(0xa0 + i);
    } else {
        ip[0] = 0x45;
        store_be16(ip + 2, uint16_t(p.size() - kPrefix));
        store_be16(ip + 4, kFirstId);
        ip[6] = 0x40;
        ip[8] = 64;
        ip[9] = protocol;
        const uint8_t addresses[8] = {10, 9, 0, 1, 10, 9, 0, 2};
        std::copy(addresses, addresses + 8, ip + 12);
    }
    uint8_t* t = ip + ipBytes;
    store_be16(t, 40000);
    store_be16(t + 2, 5201);
    if (b.udp) {
        store_be16(t + 4, uint16_t(p.size() - kPrefix - ipBytes));
    } else {
        t[4] = uint8_t(kFirstSequence >> 24), t[5] = uint8_t(kFirstSequence >> 16);
        t[6] = uint8_t(kFirstSequence >> 8), t[7] = uint8_t(kFirstSequence);
        t[12] = uint8_t((20 + kTcpOptionsBytes) / 4 << 4);
        t[13] = b.tcpFlags;
        store_be16(t + 14, 512);
        t[20] = 1, t[21] = 1, t[22] = 8, t[23] = 10;  // NOP NOP timestamps
    }
    for (size_t i = headers; i < p.size(); ++i)
        p[i] = uint8_t(i * 7);
    return p;
}

VnetHeader burst_header(const Burst& b) {
    VnetHeader h;
    h.flags = VnetHeader::kNeedsChecksum;
    h.gsoType =
        b.udp ? VnetHeader::kGsoUdpL4 : (b.ipv6 ? VnetHeader::kGsoTcpV6 : VnetHeader::kGsoTcpV4);
    h.segmentBytes = uint16_t(b.segmentBytes);
    h.checksumStart = uint16_t(ip_header_bytes(b.ipv6));
    h.checksumOffset = b.udp ? 6 : 16;
    return h;
}

// Sum over the pseudo-header and the transport part: a right checksum gives 0 folded.
uint16_t transport_check(const Bytes& segment, bool ipv6, bool udp) {
    const uint8_t* ip = &segment[kPrefix];
    const size_t ipBytes = ip_header_bytes(ipv6);
    const size_t transportBytes = segment.size() - kPrefix - ipBytes;
    Bytes pseudo;
    if (ipv6)
        pseudo.assign(ip + 8, ip + 40);
    else
        pseudo.assign(ip + 12, ip + 20);
    pseudo.insert(pseudo.end(), {0, 0, uint8_t(transportBytes >> 8), uint8_t(transportBytes), 0, 0,
                                 0, udp ? kUdp : kTcp});
    pseudo.insert(pseudo.end(), ip + ipBytes, ip + ipBytes + transportBytes);
    return internet_checksum(pseudo.data(), pseudo.size());
}

std::vector<Bytes> split(const VnetHeader& header, Bytes packet) {
    OffloadedPacket read;
    std::vector<Bytes> out;
    if (!read.start(header, packet.data(), packet.size()))
        return out;
    size_t length = 0;
    while (const uint8_t* p = read.next(&length))
        out.emplace_back(p, p + length);
    return out;
}

class BurstSplit : public ::testing::TestWithParam<Burst> {};

// Each segment is a packet as the kernel would have sent it through a plain device: its own
// lengths, identification, sequence number, flags and valid checksums, carrying its share of
// the payload in order.
TEST_P(BurstSplit, SegmentsAreCompletePacketsInOrder) {
    const Burst b = GetParam();
    const Bytes packet = burst_packet(b);
    const size_t ipBytes = ip_header_bytes(b.ipv6);
    const size_t headers = kPrefix + ipBytes + transport_header_bytes(b.udp);
    const std::vector<Bytes> segments = split(burst_header(b), packet);
    const size_t expected = (b.payloadBytes + b.segmentBytes - 1) / b.segmentBytes;
    ASSERT_EQ(segments.size(), expected);

    Bytes payload;
    for (size_t i = 0; i < segments.size(); ++i) {
        SCOPED_TRACE("segment " + std::to_string(i));
        const Bytes& s = segments[i];
        const size_t share = std::min(b.segmentBytes, b.payloadBytes - i * b.segmentBytes);
        ASSERT_EQ(s.size(), headers + share);
        EXPECT_TRUE(std::equal(s.begin(), s.begin() + kPrefix, packet.begin()));
        const uint8_t* ip = &s[kPrefix];
        if (b.ipv6) {
            EXPECT_EQ(load_be16(ip + 4), s.size() - kPrefix - ipBytes);
        } else {
            EXPECT_EQ(load_be16(ip + 2), s.size() - kPrefix);
            EXPECT_EQ(load_be16(ip + 4), uint16_t(kFirstId + i));
            EXPECT_EQ(internet_checksum(ip, ipBytes), 0);
        }
        const uint8_t* t = ip + ipBytes;
        if (b.udp) {
            EXPECT_EQ(load_be16(t + 4), s.size() - kPrefix - ipBytes);
        } else {
            EXPECT_EQ(load_be32(t + 4), uint32_t(kFirstSequence + i * b.segmentBytes));
            const bool last = i + 1 == segments.size();
            uint8_t flags = b.tcpFlags;
            if (!last)
                flags &= uint8_t(~0x09);  // FIN, PSH
            if (i > 0)
                flags &= uint8_t(~0x80);  // CWR
            EXPECT_EQ(t[13], flags);
        }
        EXPECT_EQ(transport_check(s, b.ipv6, b.udp), 0);
        payload.insert(payload.end(), s.begin() + headers, s.end());
    }
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), packet.begin() + headers));
}

INSTANTIATE_TEST_SUITE_P(
    Bursts, BurstSplit,
    ::testing::Values(Burst{false, false, 1448, 64000, 0x18 | 0x01 | 0x80},  // ACK PSH FIN CWR
                      Burst{false, false, 1000, 3500, 0x10}, Burst{true, false, 1428, 20000, 0x18},
                      Burst{false, true, 1400, 14000, 0}, Burst{true, true, 1232, 5001, 0},
                      Burst{false, false, 1448, 1448, 0x19},  // a burst of one
                      Burst{false, true, 1, 9, 0}));          // one byte each, odd sums

// A packet the kernel left without its transport checksum gets it; others pass untouched.
TEST(OffloadedPacketSingle, ChecksumIsCompletedOnlyWhenAskedFor) {
    for (const bool udp : {false, true}) {
        const Burst b{false, udp, 0, 333, 0x18};
        Bytes packet = burst_packet(b);
        // The field holds the pseudo-header's sum, not complemented, as the kernel leaves it.
        const size_t field = kPrefix + 20 + (udp ? 6 : 16);
        Bytes pseudo(packet.begin() + kPrefix + 12, packet.begin() + kPrefix + 20);
        const size_t transportBytes = packet.size() - kPrefix - 20;
        pseudo.insert(pseudo.end(), {0, uint8_t(udp ? kUdp : kTcp), uint8_t(transportBytes >> 8),
                                     uint8_t(transportBytes)});
        store_be16(&packet[field], uint16_t(~internet_checksum(pseudo.data(), pseudo.size())));
        VnetHeader h = burst_header(b);
        h.gsoType = VnetHeader::kGsoNone;
        const std::vector<Bytes> out = split(h, packet);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].size(), packet.size());
        EXPECT_EQ(transport_check(out[0], false, udp), 0) << (udp ? "udp" : "tcp");

        h.flags = 0;
        EXPECT_EQ(split(h, packet), std::vector<Bytes>{packet});
    }
}

// What the kernel should never send is dropped whole, never read past.
TEST(OffloadedPacketMalformed, IsRefused) {
    const Burst tcp{false, false, 1000, 3000, 0x10};
    const Bytes packet = burst_packet(tcp);
    struct Case {
        const char* what;
        void (*change)(VnetHeader&, Bytes&);
    };
    const Case cases[] = {
        {"fragmenting UDP", [](VnetHeader& h, Bytes&) { h.gsoType = 3; }},
        {"no segment size", [](VnetHeader& h, Bytes&) { h.segmentBytes = 0; }},
        {"IPv6 type on IPv4", [](VnetHeader& h, Bytes&) { h.gsoType = VnetHeader::kGsoTcpV6; }},
        {"UDP type on TCP", [](VnetHeader& h, Bytes&) { h.gsoType = VnetHeader::kGsoUdpL4; }},
        {"transport not after IP", [](VnetHeader& h, Bytes&) { h.checksumStart = 24; }},
        {"IP version 5", [](VnetHeader&, Bytes& p) { p[kPrefix] = 0x55; }},
        {"TCP offset below 5", [](VnetHeader&, Bytes& p) { p[kPrefix + 20 + 12] = 0x40; }},
        {"TCP offset past the end", [](VnetHeader&, Bytes& p) { p.resize(kPrefix + 20 + 24); }},
        {"headers only", [](VnetHeader&, Bytes& p) { p.resize(kPrefix + 20 + 32); }},
        {"shorter than IP", [](VnetHeader&, Bytes& p) { p.resize(kPrefix + 12); }},
        {"checksum field past the end",
         [](VnetHeader& h, Bytes&) {
             h.gsoType = VnetHeader::kGsoNone;
             h.checksumOffset = 5000;
         }},
        {"checksum start past the end",
         [](VnetHeader& h, Bytes&) {
             h.gsoType = VnetHeader::kGsoNone;
             h.checksumStart = 4000;
             h.checksumOffset = 0;
         }},
    };
    for (const Case& c : cases) {
        VnetHeader h = burst_header(tcp);
        Bytes p = packet;
        c.change(h, p);
        EXPECT_TRUE(split(h, p).empty()) << c.what;
    }
}

}  // namespace
