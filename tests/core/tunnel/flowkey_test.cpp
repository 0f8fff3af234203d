/*
 * Pins down the hashes that flowkey.h derives from packets, using packets built byte by byte.
 * ipv4() and ipv6() return a four-byte prefix, an IP header and a few bytes behind it; key()
 * hashes such a buffer with a length of the test's choosing, so a packet can be cut short without
 * being rebuilt. The tests fix exact values, the swaps that leave a key alone, and the lengths
 * below which the result is 0. The conversation key, tested last, must also be the same in both
 * directions for IPv4.
 */
#include "tunnel/flowkey.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using Ipv4Address = std::array<uint8_t, 4>;
using Ipv6Address = std::array<uint8_t, 16>;

constexpr uint8_t kTcp = 6, kUdp = 17, kIcmp = 1;
const Bytes kTunPrefix = {0x00, 0x00, 0x08, 0x00};

// Prefix, IPv4 header of `ihl` words, then the ports and two payload bytes.
Bytes ipv4(Ipv4Address src, Ipv4Address dst, uint8_t protocol, uint16_t sport = 0,
           uint16_t dport = 0, uint8_t ihl = 5) {
    Bytes b = kTunPrefix;
    // The header length counts 32-bit words: 5 gives 20 bytes and a first byte of 0x45. Less than
    // 5 would leave no room for the addresses copied to bytes 12 to 19.
    Bytes ip(ihl * 4u, 0);
    ip[0] = static_cast<uint8_t>(0x40 | ihl);
    ip[8] = 64;
    ip[9] = protocol;
    std::copy(src.begin(), src.end(), ip.begin() + 12);
    std::copy(dst.begin(), dst.end(), ip.begin() + 16);
    b.insert(b.end(), ip.begin(), ip.end());
    // Ports go in network byte order: 53000 is 0xcf08, stored as 0xcf, 0x08.
    const uint8_t tail[] = {uint8_t(sport >> 8), uint8_t(sport), uint8_t(dport >> 8),
                            uint8_t(dport),      0xAA,           0xBB};
    b.insert(b.end(), std::begin(tail), std::end(tail));
    return b;
}

Bytes ipv6(const Ipv6Address& src, const Ipv6Address& dst, uint8_t next_header = kTcp) {
    Bytes b = kTunPrefix;
    Bytes ip(40, 0);
    ip[0] = 0x60;
    ip[6] = next_header;
    ip[7] = 64;
    std::copy(src.begin(), src.end(), ip.begin() + 8);
    std::copy(dst.begin(), dst.end(), ip.begin() + 24);
    b.insert(b.end(), ip.begin(), ip.end());
    // Fixed ports 8080 and 80, so IPv6 packets from here differ only in addresses and next header.
    const uint8_t ports[] = {0x1f, 0x90, 0x00, 0x50};
    b.insert(b.end(), std::begin(ports), std::end(ports));
    return b;
}

uint64_t key(const Bytes& b, size_t length) {
    return flow_hash_of_buffer(b.data(), length);
}
uint64_t key(const Bytes& b) {
    return key(b, b.size());
}

const Ipv4Address kA = {10, 0, 0, 1}, kB = {10, 0, 0, 2};
const Ipv4Address kHost = {192, 168, 1, 20}, kDns = {8, 8, 8, 8};
const Ipv6Address kDoc1 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const Ipv6Address kDoc2 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
const Ipv6Address kLinkLocal = {0xfe, 0x80, 0,    0,    0,    0,    0,    0,
                                0x02, 0x11, 0x22, 0xff, 0xfe, 0x33, 0x44, 0x55};
const Ipv6Address kMdns = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xfb};

TEST(FlowKey, HandComputed) {
    // h = 5309, h = h*31 + byte over both addresses and the protocol, then XOR (sport+dport)/2.
    const struct {
        // The protocol is the last byte added, so the ICMP key equals the UDP key before its ports
        // are mixed in, less 16: protocol 1 in place of 17.
        Bytes packet;
        uint64_t expected;
    } cases[] = {
        {ipv4(kA, kB, kTcp, 1000, 80), 0x1f2b7aae3fd0bc6},
        {ipv4(kB, kA, kTcp, 80, 1000), 0x1f2b7aae5b1e046},
        {ipv4(kHost, kDns, kUdp, 53000, 53), 0x1f3490ccda32f27},
        {ipv4(kHost, kDns, kIcmp, 53000, 53), 0x1f3490ccda348a9},
        // Groups 1 and 3 cancel: 5309 ^ 1 ^ 2.
        {ipv6(kDoc1, kDoc2), 0x14be},
        {ipv6(kLinkLocal, kMdns, kUdp), 0x4fc1eacd5},
    };
    for (const auto& c : cases)
        EXPECT_EQ(key(c.packet), c.expected) << ::testing::PrintToString(c.packet);
}

TEST(FlowKey, WhichSwapsKeepTheKey) {
    // Address bytes are multiplied in one after another, so their order counts; ports enter as a
    // sum, so theirs does not.
    EXPECT_NE(key(ipv4(kA, kB, kTcp, 1000, 80)), key(ipv4(kB, kA, kTcp, 80, 1000)));
    EXPECT_EQ(key(ipv4(kA, kB, kTcp, 1000, 80)), key(ipv4(kA, kB, kTcp, 80, 1000)));
    // The port sum does not wrap at 16 bits.
    const Bytes udp = ipv4(kHost, kDns, kUdp, 65535, 65535);
    // Length 24 stops before the ports. (65535 + 65535) / 2 is 65535, while a sum cut to 16 bits
    // would give 65534 / 2 = 32767.
    EXPECT_EQ(key(udp), key(udp, 24) ^ 65535);
    // IPv6 groups are combined by XOR, so both directions share a key.
    EXPECT_EQ(key(ipv6(kLinkLocal, kMdns)), key(ipv6(kMdns, kLinkLocal)));
}

TEST(FlowKey, PortsOnlyFromInsideTheBuffer) {
    // (53000 + 53) / 2 is 26526, or 0x679e, and 0x48b9 ^ 0x679e = 0x2f27, the last digits of the
    // key with ports.
    const uint64_t udp_without_ports = 0x1f3490ccda348b9;
    const Bytes udp = ipv4(kHost, kDns, kUdp, 53000, 53);
    // Prefix, 20-byte header and 4 port bytes end at byte 28.
    EXPECT_EQ(key(udp, 28), 0x1f3490ccda32f27u);
    // One byte short of the second port drops both ports, not just the incomplete one.
    EXPECT_EQ(key(udp, 27), udp_without_ports);
    EXPECT_EQ(key(udp, 24), udp_without_ports);

    // A header length of 15 words puts the ports at byte 64, beyond these 44 bytes.
    Bytes options = udp;
    options[4] = 0x4f;
    EXPECT_EQ(key(options, 44), udp_without_ports);

    // ICMP has no ports: whatever lies there does not count.
    EXPECT_EQ(key(ipv4(kHost, kDns, kIcmp, 1, 2)), key(ipv4(kHost, kDns, kIcmp, 3000, 4000)));
}

TEST(FlowKey, TooShortOrNotIp) {
    const Bytes v4 = ipv4(kA, kB, kTcp, 1000, 80);
    // Up to four bytes there is only the prefix, and no version to read.
    for (size_t length = 0; length <= 4; ++length)
        EXPECT_EQ(key(v4, length), 0u) << length;
    // The least for IPv4 is 4 + 20 = 24 bytes, and for IPv6 below 4 + 40 = 44. One byte less gives
    // 0, the value for no key.
    EXPECT_EQ(key(v4, 23), 0u);
    EXPECT_NE(key(v4, 24), 0u);

    const Bytes v6 = ipv6(kDoc1, kDoc2);
    EXPECT_EQ(key(v6, 43), 0u);
    EXPECT_EQ(key(v6, 44), 0x14beu);

    // The buffer is long enough for either IP version, so the version number alone makes the key
    // 0.
    for (uint8_t version : {0, 1, 5, 7, 15}) {
        Bytes other = v6;
        other[4] = static_cast<uint8_t>(version << 4);
        EXPECT_EQ(key(other), 0u) << int(version);
    }
}

TEST(FlowKey, Ipv6UsesAddressesOnly) {
    const Bytes tcp = ipv6(kLinkLocal, kMdns, kTcp);
    Bytes other = ipv6(kLinkLocal, kMdns, kUdp);
    other[5] = 0x40;               // payload length
    other[44] = other[45] = 0x12;  // ports
    other[4] = 0x6f;               // traffic class
    EXPECT_EQ(key(tcp), key(other));
    // ipv6_flow_hash() starts at the IP header itself, so the prefix is skipped by the caller.
    EXPECT_EQ(ipv6_flow_hash(tcp.data() + kTunPrefixBytes), key(tcp));
}

TEST(FlowKey, TunPrefixDoesNotCount) {
    Bytes packet = ipv4(kA, kB, kTcp, 1000, 80);
    const uint64_t expected = key(packet);
    for (size_t i = 0; i < kTunPrefixBytes; ++i)
        packet[i] = 0xff;
    EXPECT_EQ(key(packet), expected);
}

TEST(FlowKey, TapFrameKeyIsThatOfItsIpPacket) {
    // The type field says IPv4 (0x0800) even for the IPv6 packet below, so the key must follow the
    // version in the IP header and not this field.
    const uint8_t kEthernet[14] = {0x02, 0, 0, 0, 0, 1, 0x02, 0, 0, 0, 0, 2, 0x08, 0x00};
    for (const Bytes& packet : {ipv4(kA, kB, kTcp, 1000, 80), ipv6(kLinkLocal, kMdns)}) {
        Bytes frame(packet.begin(), packet.begin() + kTunPrefixBytes);
        frame.insert(frame.end(), std::begin(kEthernet), std::end(kEthernet));
        frame.insert(frame.end(), packet.begin() + kTunPrefixBytes, packet.end());
        EXPECT_EQ(flow_hash_of_tap_frame(frame.data(), frame.size()), key(packet));
    }

    // The prefix and Ethernet header take 4 + 14 = 18 bytes, so a whole IPv4 header ends at 38.
    Bytes frame(18, 0);
    frame.insert(frame.end(), 20, 0x45);  // an IPv4 header cut one byte short of its addresses
    EXPECT_EQ(flow_hash_of_tap_frame(frame.data(), 37), 0u);
    EXPECT_NE(flow_hash_of_tap_frame(frame.data(), 38), 0u);

    Bytes arp(18 + 28, 0);
    // The first byte after the Ethernet header stays 0, which is no IP version, so the frame has
    // no key.
    arp[16] = 0x08, arp[17] = 0x06, arp[19] = 0x01, arp[20] = 0x08;  // hardware Ethernet, IPv4
    EXPECT_EQ(flow_hash_of_tap_frame(arp.data(), arp.size()), 0u);
    EXPECT_EQ(flow_hash_of_tap_frame(arp.data(), 10), 0u);
}

TEST(IsIpv4UdpPacket, Cases) {
    Bytes with_options = ipv4(kHost, kDns, kUdp, 53000, 53, 6);
    Bytes v6_udp = ipv6(kDoc1, kDoc2, kUdp);
    v6_udp[13] = kUdp;  // where an IPv4 header holds its protocol
    // The protocol is byte 4 + 9 = 13, so 14 bytes are just enough to decide and 13 are not. The
    // IPv6 packet has 17 at that place and must still be refused by its version.
    const struct {
        Bytes packet;
        size_t length;
        bool expected;
    } cases[] = {
        {ipv4(kHost, kDns, kUdp, 53000, 53), 30, true},
        {with_options, with_options.size(), true},
        {ipv4(kHost, kDns, kUdp), 14, true},
        {ipv4(kHost, kDns, kUdp), 13, false},
        {ipv4(kHost, kDns, kUdp), 0, false},
        {ipv4(kHost, kDns, kTcp, 53000, 53), 30, false},
        {ipv4(kHost, kDns, kIcmp), 30, false},
        {v6_udp, v6_udp.size(), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_ipv4_udp_packet(c.packet.data(), c.length), c.expected)
            << ::testing::PrintToString(c.packet) << " length " << c.length;
}

}  // namespace

namespace {

uint64_t conversation(const Bytes& b) {
    return conversation_key_of_buffer(b.data(), b.size());
}

TEST(ConversationKey, BothDirectionsShareOneKeyAndOtherConversationsDiffer) {
    struct Case {
        const char* what;
        // `back` is the reply to `forth`; `other` differs from `forth` in one port, address or
        // protocol.
        Bytes forth, back, other;
    };
    const Case cases[] = {
        {"TCP", ipv4(kHost, kDns, kTcp, 40000, 443), ipv4(kDns, kHost, kTcp, 443, 40000),
         ipv4(kHost, kDns, kTcp, 40001, 443)},
        {"UDP", ipv4(kA, kB, kUdp, 5000, 53), ipv4(kB, kA, kUdp, 53, 5000),
         ipv4(kA, kHost, kUdp, 5000, 53)},
        {"ICMP, no ports", ipv4(kA, kB, kIcmp), ipv4(kB, kA, kIcmp), ipv4(kA, kB, kTcp)},
        {"IPv6 TCP", ipv6(kDoc1, kDoc2), ipv6(kDoc2, kDoc1), ipv6(kDoc1, kDoc2, kUdp)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Without this check, a key of 0 for both directions would pass as equal.
        EXPECT_NE(conversation(c.forth), 0u);
        EXPECT_EQ(conversation(c.forth), conversation(c.back));
        EXPECT_NE(conversation(c.forth), conversation(c.other));
    }
    const Bytes truncated(kTunPrefix.begin(), kTunPrefix.end());
    EXPECT_EQ(conversation(truncated), 0u);
}

}  // namespace
