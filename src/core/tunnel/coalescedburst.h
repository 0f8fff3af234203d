// Consecutive TCP segments of one conversation, gathered for one write to a tun device with
// offloads: the kernel takes the burst as one packet up its stack, as from a network card that
// coalesces what it receives, and splits it again where it forwards it. Only segments the kernel
// would have accepted one by one join a burst: each one's checksum is checked first, since the
// burst is written with its checksum left to the kernel, which then trusts it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "tunnel/flowkey.h"
#include "tunnel/offloadedpacket.h"

class CoalescedBurst {
  public:
    // An IPv4 packet's total length field bounds the burst, IP header included.
    static constexpr size_t kLargestPacketBytes = 65535;

    struct Segment {
        bool ipv6 = false;
        size_t ipHeaderBytes = 0;
        size_t headersBytes = 0;  // prefix, IP and TCP headers
        size_t payloadBytes = 0;
    };

    // A packet (prefix first) that may join a burst: a TCP segment with data and no flag but ACK
    // and PSH, in an IP packet without options or fragments, whose checksum is right. Any other
    // packet is written alone.
    static bool parse(const uint8_t* data, size_t length, Segment& segment);

    bool empty() const { return segments_ == 0; }
    // Takes a parsed segment that continues the burst, or starts the burst when it is empty;
    // false for one that does not: the caller writes the burst and adds the segment again.
    bool add(const uint8_t* data, const Segment& segment);
    // The burst, prefix first, with the virtio-net header to write between prefix and packet in
    // `header`; a burst of one segment is that packet unchanged, with an empty header. Empties
    // the burst: the bytes stay valid, and the caller's to change, until the next add.
    uint8_t* take(uint8_t (&header)[VnetHeader::kBytes], size_t* length);

  private:
    bool continues(const uint8_t* data, const Segment& segment) const;
    void start(const uint8_t* data, const Segment& segment);
    void finishHeaders();

    std::array<uint8_t, kTunPrefixBytes + kLargestPacketBytes> buffer_;
    size_t length_ = 0;
    size_t segments_ = 0;
    Segment first_;
    uint32_t nextSequence_ = 0;
    // A shorter segment or one with PSH ends the burst, as it ends the sender's.
    bool closed_ = false;
};
