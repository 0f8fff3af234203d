/*
 * Feeds made-up TCP and UDP bursts to the splitter and checks the packets that come out. A Burst
 * describes the case; burst_packet and burst_header turn it into the bytes and the offload header,
 * and split collects copies of the resulting packets. The tests then compare headers, checksums
 * and payload with the burst they started from. An empty result stands for a refused burst, which
 * is what the malformed cases look for.
 */
#include "tunnel/offloadedpacket.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "offload_packets.h"

namespace {

using namespace offload_test;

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
    // Rounds up, so a short rest gets its own segment: 64000 bytes at 1448 give 44 full segments
    // and a 45th with 288 bytes.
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
            // The cast makes the expected value wrap like the 16-bit field: 0xfffe, 0xffff, then
            // 0.
            EXPECT_EQ(load_be16(ip + 4), uint16_t(kFirstId + i));
            // Summing a header together with its own stored checksum gives 0 when that checksum is
            // right.
            EXPECT_EQ(internet_checksum(ip, ipBytes), 0);
        }
        const uint8_t* t = ip + ipBytes;
        if (b.udp) {
            EXPECT_EQ(load_be16(t + 4), s.size() - kPrefix - ipBytes);
        } else {
            // Sequence numbers count payload bytes modulo 2^32. The start is 4096 bytes below the
            // wrap, so at 1448 bytes per segment the fourth one starts at 4344 - 4096 = 248.
            EXPECT_EQ(load_be32(t + 4), uint32_t(kFirstSequence + i * b.segmentBytes));
            const bool last = i + 1 == segments.size();
            // FIN and PSH belong to the end of the burst and CWR to its start. From 0x99 the first
            // segment keeps 0x90, the middle ones 0x10 and the last 0x19.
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
    // The shares checked above add up to payloadBytes, so this compares the whole payload,
    // including its order.
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), packet.begin() + headers));
}

// The sizes cover a short last segment (3500 at 1000 leaves 500, 5001 at 1232 leaves 73), an exact
// fit (14000 at 1400 gives ten full ones) and a single segment that is first and last at once and
// so keeps FIN and PSH.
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
        // internet_checksum returns the complemented sum; the outer ~ undoes that and leaves the
        // plain sum the field must hold.
        store_be16(&packet[field], uint16_t(~internet_checksum(pseudo.data(), pseudo.size())));
        VnetHeader h = burst_header(b);
        // With no segmentation type the packet stays whole, and the segment size of 0 from the
        // burst does not matter.
        h.gsoType = VnetHeader::kGsoNone;
        const std::vector<Bytes> out = split(h, packet);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].size(), packet.size());
        EXPECT_EQ(transport_check(out[0], false, udp), 0) << (udp ? "udp" : "tcp");

        // Without the flag the partial sum stays in the field, so the output must equal the input
        // byte for byte.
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
    // Each entry spoils one property of a valid 3000-byte TCP burst. The TCP header claims 32
    // bytes, so cutting the packet 24 bytes into it leaves the header incomplete, cutting at 32
    // leaves no payload to split, and an offset of 4 words means 16 bytes, less than the 20-byte
    // minimum.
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
             // The field would lie at 20 + 5000, beyond the 3052 bytes that follow the prefix.
             h.checksumOffset = 5000;
         }},
        {"checksum start past the end",
         [](VnetHeader& h, Bytes&) {
             h.gsoType = VnetHeader::kGsoNone;
             h.checksumStart = 4000;
             // With offset 0 the start alone, 4000, is already beyond those 3052 bytes.
             h.checksumOffset = 0;
         }},
    };
    for (const Case& c : cases) {
        // Header and packet are made anew for each case, so one change cannot hide behind another.
        VnetHeader h = burst_header(tcp);
        Bytes p = packet;
        c.change(h, p);
        EXPECT_TRUE(split(h, p).empty()) << c.what;
    }
}

}  // namespace
