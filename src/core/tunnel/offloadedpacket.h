// A read of a tun device with offloads on: a virtio-net header describes the packet, which may be
// a burst of TCP or UDP segments of one conversation (up to 64 KiB) with one header and no
// transport checksum yet. The tunnel carries the segments as the packets they stand for, each with
// the device's packet-information prefix and complete checksums, as a plain device would give
// them. The segments are made in place: each one's headers are written over the tail of the
// payload before it, which its receiver has already copied.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>

// The driver's header in front of every packet of a device opened with IFF_VNET_HDR, little
// endian as the driver writes it on this system.
struct VnetHeader {
    static constexpr size_t kBytes = 10;
    static constexpr uint8_t kNeedsChecksum = 0x01;
    static constexpr uint8_t kGsoNone = 0;
    static constexpr uint8_t kGsoTcpV4 = 1;
    static constexpr uint8_t kGsoTcpV6 = 4;
    static constexpr uint8_t kGsoUdpL4 = 5;
    static constexpr uint8_t kGsoEcn = 0x80;

    static VnetHeader parse(const uint8_t* bytes);
    void store(uint8_t* bytes) const;

    uint8_t flags = 0;
    uint8_t gsoType = kGsoNone;
    uint16_t headersBytes = 0;    // IP and transport headers of a burst
    uint16_t segmentBytes = 0;    // payload of each segment but the last
    uint16_t checksumStart = 0;   // from the IP header
    uint16_t checksumOffset = 0;  // from checksumStart
};

// The header of a complete packet, checksums included.
inline constexpr uint8_t kPlainVnetHeader[VnetHeader::kBytes] = {};

// One read of a device with the header: the prefix and the packet into `buffer` (`size` bytes),
// the header read apart into `header`, so that the prefix stays right in front of the packet.
// The packet's length with its prefix; 0 for a read too short to hold the header; -1 and errno.
ssize_t read_vnet_packet(int descriptor, uint8_t* buffer, size_t size, VnetHeader& header);
// One write of the prefix of `data`, `header`, then the rest of `data`: the bytes of `data`
// written, or -1 and errno.
ssize_t write_vnet_packet(int descriptor, const uint8_t* data, size_t length,
                          const uint8_t (&header)[VnetHeader::kBytes]);

class OffloadedPacket {
  public:
    // Packet-information prefix, IPv6 header with extensions and TCP header with options.
    static constexpr size_t kLargestHeadersBytes = 256;

    // `buffer` holds the prefix then the IP packet, `length` bytes in all; false for a packet
    // whose header does not fit it, which is dropped.
    bool start(const VnetHeader& header, uint8_t* buffer, size_t length);
    // The next packet, prefix included, or nullptr once every one was given. Each call may
    // overwrite the packet the previous one returned.
    const uint8_t* next(size_t* length);

  private:
    bool startSegments(const VnetHeader& header);
    void writeHeaders(uint8_t* at, size_t payloadBytes, size_t index);

    uint8_t* buffer_ = nullptr;
    size_t length_ = 0;
    // A packet with nothing to split is given once, as it is.
    bool single_ = false;
    bool given_ = false;

    bool udp_ = false;
    bool ipv6_ = false;
    size_t transportOffset_ = 0;  // from the buffer's start
    size_t headersBytes_ = 0;     // prefix, IP and transport headers
    size_t segmentBytes_ = 0;
    size_t segments_ = 0;
    size_t nextSegment_ = 0;
    std::array<uint8_t, kLargestHeadersBytes> headers_{};
};

// The internet checksum's one's-complement sum of `length` bytes, 16-bit words in network order,
// an odd last byte padded with zero; `sum` carries a sum over earlier bytes. Fold before use.
uint64_t ones_complement_add(const uint8_t* data, size_t length, uint64_t sum);
// The sum folded to 16 bits and complemented, as a checksum field holds it.
uint16_t ones_complement_fold(uint64_t sum);
// The sum of the TCP or UDP pseudo-header of the IPv4 or IPv6 header at `ip`.
uint64_t pseudo_header_sum(const uint8_t* ip, bool ipv6, uint8_t protocol, size_t transportBytes);
