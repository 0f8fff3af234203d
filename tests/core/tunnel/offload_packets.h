// TCP and UDP bursts as the kernel hands them to a tun device with offloads, the checks of the
// packets made from them, and the split that makes them.
#pragma once

#include <algorithm>
#include <vector>

#include "tun_test_network.h"
#include "tunnel/offloadedpacket.h"

namespace offload_test {

using tun_test::Bytes;
using tun_test::internet_checksum;
using tun_test::load_be16;
using tun_test::store_be16;

constexpr size_t kPrefix = tun_test::kPrefixBytes;
constexpr uint8_t kTcp = 6, kUdp = 17;
constexpr size_t kTcpOptionsBytes = 12;          // timestamps, as Linux sends them
constexpr uint32_t kFirstSequence = 0xfffff000;  // wraps within the burst
constexpr uint16_t kFirstId = 0xfffe;            // wraps within the burst

inline uint32_t load_be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

struct Burst {
    bool ipv6;
    bool udp;
    size_t segmentBytes;
    size_t payloadBytes;
    uint8_t tcpFlags;
};

inline size_t ip_header_bytes(bool ipv6) {
    return ipv6 ? 40 : 20;
}

inline size_t transport_header_bytes(bool udp) {
    return udp ? 8 : 20 + kTcpOptionsBytes;
}

// Prefix, IP header and transport header as the kernel hands a burst over: lengths of the whole
// burst, no transport checksum.
inline Bytes burst_packet(const Burst& b) {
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

inline VnetHeader burst_header(const Burst& b) {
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
inline uint16_t transport_check(const Bytes& segment, bool ipv6, bool udp) {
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

inline std::vector<Bytes> split(const VnetHeader& header, Bytes packet) {
    OffloadedPacket read;
    std::vector<Bytes> out;
    if (!read.start(header, packet.data(), packet.size()))
        return out;
    size_t length = 0;
    while (const uint8_t* p = read.next(&length))
        out.emplace_back(p, p + length);
    return out;
}

}  // namespace offload_test
