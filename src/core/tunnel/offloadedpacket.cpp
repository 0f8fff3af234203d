/*
 * Turns a packet read with a virtio-net header into complete packets with finished checksums.
 * start() validates the header against the bytes and either completes a single packet or prepares
 * a burst; next() then yields one packet per call until nullptr, and may be called only after
 * start() returned true. Segments are built inside the caller's buffer, which must therefore stay
 * alive and be consumed packet by packet. The checksum helpers keep a 64-bit running sum that is
 * folded once at the end.
 */
#include "tunnel/offloadedpacket.h"

#include <sys/uio.h>

#include <algorithm>
#include <cstring>

#include "base/byteorder.h"
#include "tunnel/flowkey.h"

namespace {

constexpr size_t kIpv4HeaderBytes = 20;
constexpr size_t kIpv6HeaderBytes = 40;
constexpr size_t kTcpHeaderBytes = 20;
constexpr size_t kUdpHeaderBytes = 8;
constexpr uint8_t kTcpProtocol = 6;
constexpr uint8_t kUdpProtocol = 17;
constexpr size_t kTcpChecksumOffset = 16;
constexpr size_t kUdpChecksumOffset = 6;
constexpr uint8_t kTcpFin = 0x01, kTcpPsh = 0x08, kTcpCwr = 0x80;
// A UDP checksum that comes out as 0 is sent as all ones: 0 means none.
constexpr uint16_t kUdpZeroChecksum = 0xffff;

uint64_t add_with_carry(uint64_t sum, uint64_t value) {
    sum += value;
    // An unsigned sum smaller than its addend has overflowed, and the lost 2^64 comes back as 1.
    return sum + (sum < value);
}

}  // namespace

// A 64-bit word of network order counts as its four 16-bit words, since 2^16 and 2^64 are 1
// modulo 0xffff; the end-around carry keeps it exact.
uint64_t ones_complement_add(const uint8_t* data, size_t length, uint64_t sum) {
    size_t i = 0;
    for (; i + 8 <= length; i += 8)
        sum = add_with_carry(sum, load_be64(data + i));
    for (; i + 2 <= length; i += 2)
        sum = add_with_carry(sum, load_be16(data + i));
    // The odd byte is the high half of a zero-padded word. A sum can therefore be continued over
    // more data only after an even number of bytes.
    if (i < length)
        sum = add_with_carry(sum, uint64_t{data[i]} << 8);
    return sum;
}

uint16_t ones_complement_fold(uint64_t sum) {
    // One pass may carry again, hence the loop: 0x1ffff becomes 0x10000, then 1, and the
    // complement is 0xfffe.
    while (sum >> 16 != 0)
        sum = (sum & 0xffff) + (sum >> 16);
    return uint16_t(~sum);
}

uint64_t pseudo_header_sum(const uint8_t* ip, bool ipv6, uint8_t protocol, size_t transportBytes) {
    constexpr size_t kIpv4AddressesAt = 12, kIpv6AddressesAt = 8;
    const uint64_t sum = ipv6 ? ones_complement_add(ip + kIpv6AddressesAt, 32, 0)
                              : ones_complement_add(ip + kIpv4AddressesAt, 8, 0);
    // Protocol and length are added as plain numbers, which equals summing their zero-extended
    // fields in network order.
    return add_with_carry(add_with_carry(sum, protocol), transportBytes);
}

VnetHeader VnetHeader::parse(const uint8_t* bytes) {
    VnetHeader header;
    header.flags = bytes[0];
    header.gsoType = bytes[1];
    header.headersBytes = load_le16(bytes + 2);
    header.segmentBytes = load_le16(bytes + 4);
    header.checksumStart = load_le16(bytes + 6);
    header.checksumOffset = load_le16(bytes + 8);
    return header;
}

void VnetHeader::store(uint8_t* bytes) const {
    bytes[0] = flags;
    bytes[1] = gsoType;
    store_le16(bytes + 2, headersBytes);
    store_le16(bytes + 4, segmentBytes);
    store_le16(bytes + 6, checksumStart);
    store_le16(bytes + 8, checksumOffset);
}

ssize_t read_vnet_packet(int descriptor, uint8_t* buffer, size_t size, VnetHeader& header) {
    uint8_t bytes[VnetHeader::kBytes];
    // The prefix and the packet land next to each other in the buffer while the virtio-net header
    // goes to a separate array, so nothing has to be moved. `size` must be at least the prefix
    // length, or the last part's length wraps.
    iovec parts[] = {{buffer, kTunPrefixBytes},
                     {bytes, sizeof bytes},
                     {buffer + kTunPrefixBytes, size - kTunPrefixBytes}};
    const ssize_t n = readv(descriptor, parts, 3);
    if (n < 0)
        return n;
    if (n < ssize_t(kTunPrefixBytes + sizeof bytes))
        return 0;
    header = VnetHeader::parse(bytes);
    return n - ssize_t(sizeof bytes);
}

ssize_t write_vnet_packet(int descriptor, const uint8_t* data, size_t length,
                          const uint8_t (&header)[VnetHeader::kBytes]) {
    iovec parts[] = {{const_cast<uint8_t*>(data), kTunPrefixBytes},
                     {const_cast<uint8_t*>(header), VnetHeader::kBytes},
                     {const_cast<uint8_t*>(data) + kTunPrefixBytes, length - kTunPrefixBytes}};
    const ssize_t n = writev(descriptor, parts, 3);
    // The header's 10 bytes are taken out of the count, so writing 1510 bytes reports 1500; the
    // minimum keeps a very short write from going negative.
    return n < 0 ? n : n - std::min<ssize_t>(n, VnetHeader::kBytes);
}

bool OffloadedPacket::start(const VnetHeader& header, uint8_t* buffer, size_t length) {
    // All progress is reset here, so one object can serve packet after packet.
    buffer_ = buffer;
    length_ = length;
    given_ = false;
    nextSegment_ = 0;
    // The ECN bit is only a modifier of the type and is masked off before comparing.
    single_ = (header.gsoType & ~VnetHeader::kGsoEcn) == VnetHeader::kGsoNone;
    if (!single_)
        return startSegments(header);
    if ((header.flags & VnetHeader::kNeedsChecksum) == 0)
        return true;
    // The field holds the pseudo-header's sum; the rest is summed from checksumStart on.
    const size_t from = kTunPrefixBytes + header.checksumStart;
    const size_t field = from + header.checksumOffset;
    // Both bytes of the checksum field must lie inside the packet, since they are written below.
    if (from >= length || field + 2 > length)
        return false;
    store_be16(buffer + field,
               ones_complement_fold(ones_complement_add(buffer + from, length - from, 0)));
    return true;
}

bool OffloadedPacket::startSegments(const VnetHeader& header) {
    const uint8_t type = header.gsoType & ~VnetHeader::kGsoEcn;
    if (type != VnetHeader::kGsoTcpV4 && type != VnetHeader::kGsoTcpV6 &&
        type != VnetHeader::kGsoUdpL4)
        return false;
    // The length test covers the IP header bytes read below, and a segment size of 0 would divide
    // by zero in the segment count.
    if (length_ < kTunPrefixBytes + kIpv4HeaderBytes || header.segmentBytes == 0)
        return false;
    const uint8_t* ip = buffer_ + kTunPrefixBytes;
    const unsigned version = ip[0] >> 4;
    ipv6_ = version == 6;
    udp_ = type == VnetHeader::kGsoUdpL4;
    if ((type == VnetHeader::kGsoTcpV4 && version != 4) ||
        (type == VnetHeader::kGsoTcpV6 && version != 6) || (version != 4 && version != 6))
        return false;
    // The transport header follows the IP header; IPv6 extensions are taken as the driver says.
    const uint8_t protocol = udp_ ? kUdpProtocol : kTcpProtocol;
    // For IPv4 the start must equal the header length in its low nibble, 5 meaning 20 bytes. For
    // IPv6 a start of exactly 40 means no extensions, so the next-header byte must name the
    // transport; a larger start skips that comparison.
    if (ipv6_ ? header.checksumStart < kIpv6HeaderBytes ||
                    (header.checksumStart == kIpv6HeaderBytes && ip[6] != protocol)
              : header.checksumStart != (ip[0] & 0x0fu) * 4 ||
                    header.checksumStart < kIpv4HeaderBytes || ip[9] != protocol)
        return false;
    transportOffset_ = kTunPrefixBytes + header.checksumStart;
    // The fixed transport header must be present before the TCP data offset in byte 12 is read.
    if (transportOffset_ + (udp_ ? kUdpHeaderBytes : kTcpHeaderBytes) > length_)
        return false;
    const uint8_t* transport = buffer_ + transportOffset_;
    const size_t transportBytes = udp_ ? kUdpHeaderBytes : (transport[12] >> 4) * 4u;
    headersBytes_ = transportOffset_ + transportBytes;
    // At least one payload byte is required, so a burst has one segment or more and the
    // subtraction below cannot wrap. The upper bound keeps the copy within headers_.
    if (transportBytes < (udp_ ? kUdpHeaderBytes : kTcpHeaderBytes) ||
        headersBytes_ > kLargestHeadersBytes || headersBytes_ >= length_)
        return false;
    segmentBytes_ = header.segmentBytes;
    // Rounds up: 3000 payload bytes in segments of 1400 give (3000 + 1399) / 1400 = 3, the last
    // holding 200.
    segments_ = (length_ - headersBytes_ + segmentBytes_ - 1) / segmentBytes_;
    // Saved before any segment is written, because later headers overwrite the buffer and each
    // must start from the original values.
    std::memcpy(headers_.data(), buffer_, headersBytes_);
    return true;
}

const uint8_t* OffloadedPacket::next(size_t* length) {
    if (single_) {
        if (given_)
            return nullptr;
        given_ = true;
        *length = length_;
        return buffer_;
    }
    if (nextSegment_ == segments_)
        return nullptr;
    const size_t index = nextSegment_++;
    const size_t payloadStart = headersBytes_ + index * segmentBytes_;
    const size_t payloadBytes = std::min(segmentBytes_, length_ - payloadStart);
    // The headers end exactly where the segment's payload begins, so the payload never moves. With
    // 44 header bytes and segments of 1400, segment 1 has its headers at 1400 to 1443 and its
    // payload from 1444; those 44 bytes were the end of segment 0.
    uint8_t* at = buffer_ + index * segmentBytes_;
    if (index > 0)
        std::memcpy(at, headers_.data(), headersBytes_);
    writeHeaders(at, payloadBytes, index);
    *length = headersBytes_ + payloadBytes;
    return at;
}

// The copied headers are the burst's first; each segment gets its own lengths, IPv4
// identification, TCP sequence number and flags, and checksums.
void OffloadedPacket::writeHeaders(uint8_t* at, size_t payloadBytes, size_t index) {
    uint8_t* ip = at + kTunPrefixBytes;
    const size_t ipBytes = headersBytes_ - kTunPrefixBytes + payloadBytes;
    const size_t transportBytes = headersBytes_ - transportOffset_ + payloadBytes;
    if (ipv6_) {
        // The IPv6 length field leaves out the fixed 40-byte header but counts extensions, whereas
        // the IPv4 field below counts its own header.
        store_be16(ip + 4, uint16_t(ipBytes - kIpv6HeaderBytes));
    } else {
        const size_t ipHeaderBytes = transportOffset_ - kTunPrefixBytes;
        store_be16(ip + 2, uint16_t(ipBytes));
        // The index is added to the burst's original identification and wraps at 16 bits, so
        // segments get consecutive values.
        store_be16(ip + 4, uint16_t(load_be16(ip + 4) + index));
        // The field must be zero while the header is summed, or the old checksum would enter the
        // new one.
        store_be16(ip + 10, 0);
        store_be16(ip + 10, ones_complement_fold(ones_complement_add(ip, ipHeaderBytes, 0)));
    }
    uint8_t* transport = at + transportOffset_;
    size_t checksumField = kUdpChecksumOffset;
    if (udp_) {
        store_be16(transport + 4, uint16_t(transportBytes));
    } else {
        checksumField = kTcpChecksumOffset;
        // The sequence number advances by the payload before this segment: 1000 becomes 2400, then
        // 3800 with segments of 1400, wrapping at 32 bits.
        store_be32(transport + 4, uint32_t(load_be32(transport + 4) + index * segmentBytes_));
        // FIN and PSH hold for the end of the burst, so only the last segment keeps them; CWR
        // stays on the first alone.
        if (index + 1 < segments_)
            transport[13] &= uint8_t(~(kTcpFin | kTcpPsh));
        if (index > 0)
            transport[13] &= uint8_t(~kTcpCwr);
    }
    const uint64_t sum =
        pseudo_header_sum(ip, ipv6_, udp_ ? kUdpProtocol : kTcpProtocol, transportBytes);
    // Cleared after the other fields are final, since the sum covers the whole transport header
    // and its payload.
    store_be16(transport + checksumField, 0);
    uint16_t checksum = ones_complement_fold(ones_complement_add(transport, transportBytes, sum));
    if (udp_ && checksum == 0)
        checksum = kUdpZeroChecksum;
    store_be16(transport + checksumField, checksum);
}
