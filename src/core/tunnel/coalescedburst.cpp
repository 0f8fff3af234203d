/*
 * Gathers TCP segments into one buffer laid out as a single large packet. parse checks a packet
 * and fills in its header sizes, which add relies on without checking them again. The first
 * segment is copied whole, and later ones append only their payload. When add returns false, the
 * burst is unchanged: the caller empties it with take, which completes the headers, and then adds
 * the same segment anew.
 */
#include "tunnel/coalescedburst.h"

#include <cstring>

#include "base/byteorder.h"

namespace {

constexpr size_t kIpv4HeaderBytes = 20;
constexpr size_t kIpv6HeaderBytes = 40;
constexpr size_t kTcpHeaderBytes = 20;
constexpr uint8_t kIpv4NoOptions = 0x45;
// Leaves out the don't-fragment bit, 0x4000, so packets that carry it still pass.
constexpr uint16_t kIpv4FragmentBits = 0x3fff;  // more-fragments flag and offset
constexpr uint8_t kTcpProtocol = 6;
constexpr size_t kTcpChecksumOffset = 16;
constexpr uint8_t kTcpAck = 0x10, kTcpPsh = 0x08;

bool same(const uint8_t* a, const uint8_t* b, size_t from, size_t to) {
    return std::memcmp(a + from, b + from, to - from) == 0;
}

}  // namespace

bool CoalescedBurst::parse(const uint8_t* data, size_t length, Segment& segment) {
    if (length < kTunPrefixBytes + kIpv4HeaderBytes)
        return false;
    const uint8_t* ip = data + kTunPrefixBytes;
    const size_t ipBytes = length - kTunPrefixBytes;
    segment.ipv6 = ip[0] >> 4 == 6;
    if (segment.ipv6) {
        if (ipBytes < kIpv6HeaderBytes || ip[6] != kTcpProtocol ||
            load_be16(ip + 4) != ipBytes - kIpv6HeaderBytes)
            return false;
        segment.ipHeaderBytes = kIpv6HeaderBytes;
    } else {
        if (ip[0] != kIpv4NoOptions || ip[9] != kTcpProtocol || load_be16(ip + 2) != ipBytes ||
            (load_be16(ip + 6) & kIpv4FragmentBits) != 0)
            return false;
        segment.ipHeaderBytes = kIpv4HeaderBytes;
    }
    const size_t tcpAt = kTunPrefixBytes + segment.ipHeaderBytes;
    if (tcpAt + kTcpHeaderBytes > length)
        return false;
    const uint8_t* tcp = data + tcpAt;
    const size_t tcpHeaderBytes = (tcp[12] >> 4) * 4u;
    segment.headersBytes = tcpAt + tcpHeaderBytes;
    // A segment without payload fails on headersBytes >= length, which also keeps the TCP options
    // inside the packet. SYN, FIN, RST or URG would lose its place in the stream once merged.
    if (tcpHeaderBytes < kTcpHeaderBytes || (tcp[12] & 0x0f) != 0 ||
        segment.headersBytes >= length || (tcp[13] & ~(kTcpAck | kTcpPsh)) != 0 ||
        (tcp[13] & kTcpAck) == 0)
        return false;
    segment.payloadBytes = length - segment.headersBytes;
    const size_t tcpBytes = length - tcpAt;
    const uint64_t sum = pseudo_header_sum(ip, segment.ipv6, kTcpProtocol, tcpBytes);
    // The sum covers the checksum field too, and the fold returns the complement, so a right
    // checksum gives 0.
    return ones_complement_fold(ones_complement_add(tcp, tcpBytes, sum)) == 0;
}

// Everything but lengths, identification and checksums as the first segment's, the sequence
// number next, at most the first segment's payload.
bool CoalescedBurst::continues(const uint8_t* data, const Segment& segment) const {
    const uint8_t* burst = buffer_.data();
    if (segment.ipv6 != first_.ipv6 || segment.headersBytes != first_.headersBytes ||
        segment.payloadBytes > first_.payloadBytes ||
        length_ + segment.payloadBytes > buffer_.size() || !same(data, burst, 0, kTunPrefixBytes))
        return false;
    const uint8_t* ip = data + kTunPrefixBytes;
    const uint8_t* burstIp = burst + kTunPrefixBytes;
    // Skipped are bytes 4-5 in IPv6 (payload length), and in IPv4 bytes 2-5 (total length,
    // identification) and 10-11 (header checksum).
    const bool ipMatches = segment.ipv6 ? same(ip, burstIp, 0, 4) && same(ip, burstIp, 6, 40)
                                        : same(ip, burstIp, 0, 2) && same(ip, burstIp, 6, 10) &&
                                              same(ip, burstIp, 12, 20);
    const uint8_t* tcp = ip + segment.ipHeaderBytes;
    const uint8_t* burstTcp = burstIp + segment.ipHeaderBytes;
    const size_t tcpHeaderBytes = segment.headersBytes - kTunPrefixBytes - segment.ipHeaderBytes;
    // PSH is masked in the new segment only: the burst's own flags cannot hold it here, as a
    // segment with PSH closes the burst. Bytes 16-17, the checksum, are skipped.
    return ipMatches && load_be32(tcp + 4) == nextSequence_ && same(tcp, burstTcp, 0, 4) &&
           same(tcp, burstTcp, 8, 13) && (tcp[13] & ~kTcpPsh) == burstTcp[13] &&
           same(tcp, burstTcp, 14, 16) && same(tcp, burstTcp, 18, tcpHeaderBytes);
}

void CoalescedBurst::start(const uint8_t* data, const Segment& segment) {
    length_ = segment.headersBytes + segment.payloadBytes;
    std::memcpy(buffer_.data(), data, length_);
    segments_ = 1;
    first_ = segment;
    const uint8_t* tcp = data + kTunPrefixBytes + segment.ipHeaderBytes;
    // Wraps modulo 2^32 as TCP sequence numbers do: 4294967000 plus 1460 bytes gives 1164.
    nextSequence_ = load_be32(tcp + 4) + uint32_t(segment.payloadBytes);
    closed_ = (tcp[13] & kTcpPsh) != 0;
}

bool CoalescedBurst::add(const uint8_t* data, const Segment& segment) {
    if (empty()) {
        start(data, segment);
        return true;
    }
    if (closed_ || !continues(data, segment))
        return false;
    std::memcpy(buffer_.data() + length_, data + segment.headersBytes, segment.payloadBytes);
    length_ += segment.payloadBytes;
    ++segments_;
    nextSequence_ += uint32_t(segment.payloadBytes);
    const uint8_t flags = data[kTunPrefixBytes + segment.ipHeaderBytes + 13];
    if ((flags & kTcpPsh) != 0)
        buffer_[kTunPrefixBytes + first_.ipHeaderBytes + 13] |= kTcpPsh;
    // The kernel cuts the burst at the first segment's payload size, so only the last piece may be
    // shorter: payloads of 1460, 1460 and 500 make 3420 bytes, which split back into the same
    // three.
    closed_ = (flags & kTcpPsh) != 0 || segment.payloadBytes < first_.payloadBytes;
    return true;
}

// The burst's lengths and IPv4 header checksum; the TCP checksum field holds the pseudo-header's
// sum, which the kernel completes where it needs the checksum.
void CoalescedBurst::finishHeaders() {
    uint8_t* ip = buffer_.data() + kTunPrefixBytes;
    const size_t ipBytes = length_ - kTunPrefixBytes;
    const size_t tcpBytes = ipBytes - first_.ipHeaderBytes;
    if (first_.ipv6) {
        store_be16(ip + 4, uint16_t(tcpBytes));
    } else {
        store_be16(ip + 2, uint16_t(ipBytes));
        // The field is part of the header being summed, so the first segment's checksum has to be
        // cleared first.
        store_be16(ip + 10, 0);
        store_be16(ip + 10, ones_complement_fold(ones_complement_add(ip, kIpv4HeaderBytes, 0)));
    }
    const uint64_t pseudo = pseudo_header_sum(ip, first_.ipv6, kTcpProtocol, tcpBytes);
    // The inversion undoes the fold's complement, as this field needs the plain sum.
    store_be16(ip + first_.ipHeaderBytes + kTcpChecksumOffset,
               uint16_t(~ones_complement_fold(pseudo)));
}

uint8_t* CoalescedBurst::take(uint8_t (&header)[VnetHeader::kBytes], size_t* length) {
    VnetHeader vnet;
    // A lone segment keeps its own verified checksum. For a burst of 1460-byte segments over IPv4
    // without TCP options, headersBytes is 44 - 4 = 40, since these offsets count from the IP
    // header and not from the prefix.
    if (segments_ > 1) {
        finishHeaders();
        vnet.flags = VnetHeader::kNeedsChecksum;
        vnet.gsoType = first_.ipv6 ? VnetHeader::kGsoTcpV6 : VnetHeader::kGsoTcpV4;
        vnet.headersBytes = uint16_t(first_.headersBytes - kTunPrefixBytes);
        vnet.segmentBytes = uint16_t(first_.payloadBytes);
        vnet.checksumStart = uint16_t(first_.ipHeaderBytes);
        vnet.checksumOffset = kTcpChecksumOffset;
    }
    vnet.store(header);
    *length = length_;
    // length_ keeps its value, so a take from an empty burst would return the old bytes again;
    // callers test empty() first.
    segments_ = 0;
    closed_ = false;
    return buffer_.data();
}
