// Packets from the tunnel go into bursts for the tun device, and what the device reads is split:
// any bytes must leave both within their buffers, and a burst split as the kernel splits it must
// give back as many packets and as many payload bytes as went in.
// Input: records of a mode byte, a length byte pair (big endian) and that many bytes (cut short at
// the end of the input). Mode bit 0: the bytes are an IP packet for a burst; with bit 1 as well,
// their IPv4 and TCP lengths and checksums are made right first, so that bursts form. Without
// bit 0: the first 10 bytes are a virtio-net header and the rest a packet the device read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "base/byteorder.h"
#include "tunnel/coalescedburst.h"
#include "tunnel/offloadedpacket.h"

namespace {

constexpr size_t kRecordHeadBytes = 3;
constexpr uint8_t kForBurst = 0x01, kMakeValid = 0x02;
constexpr uint8_t kPrefix[kTunPrefixBytes] = {0, 0, 0x08, 0x00};

using Bytes = std::vector<uint8_t>;

// An IPv4 header without options and the TCP header behind it, with lengths and checksums.
void make_valid(Bytes& p) {
    constexpr size_t kIp = kTunPrefixBytes, kTcp = kIp + 20;
    if (p.size() < kTcp + 20)
        return;
    p[kIp] = 0x45;
    p[kIp + 9] = 6;
    p[kIp + 6] &= 0x40;
    p[kIp + 7] = 0;
    store_be16(&p[kIp + 2], uint16_t(p.size() - kIp));
    store_be16(&p[kIp + 10], 0);
    store_be16(&p[kIp + 10], ones_complement_fold(ones_complement_add(&p[kIp], 20, 0)));
    const size_t tcpBytes = p.size() - kTcp;
    store_be16(&p[kTcp + 16], 0);
    const uint64_t pseudo = pseudo_header_sum(&p[kIp], false, 6, tcpBytes);
    store_be16(&p[kTcp + 16],
               ones_complement_fold(ones_complement_add(&p[kTcp], tcpBytes, pseudo)));
}

size_t payload_of(const Bytes& p) {
    const size_t tcp = kTunPrefixBytes + ((p[kTunPrefixBytes] >> 4) == 6 ? 40 : 20);
    return p.size() - tcp - (p[tcp + 12] >> 4) * 4u;
}

struct Burst {
    CoalescedBurst burst;
    size_t packets = 0;
    size_t payload = 0;

    void take() {
        uint8_t header[VnetHeader::kBytes];
        size_t length = 0;
        uint8_t* bytes = burst.take(header, &length);
        const VnetHeader vnet = VnetHeader::parse(header);
        if (vnet.gsoType == VnetHeader::kGsoNone) {
            if (packets != 1)
                std::abort();
        } else {
            OffloadedPacket split;
            if (!split.start(vnet, bytes, length))
                std::abort();
            size_t count = 0, carried = 0, segment = 0;
            while (split.next(&segment) != nullptr) {
                ++count;
                carried += segment - vnet.headersBytes - kTunPrefixBytes;
            }
            if (count != packets || carried != payload)
                std::abort();
        }
        packets = payload = 0;
    }

    void add(const Bytes& p) {
        CoalescedBurst::Segment segment;
        if (!CoalescedBurst::parse(p.data(), p.size(), segment)) {
            if (!burst.empty())
                take();
            return;
        }
        if (!burst.add(p.data(), segment)) {
            take();
            if (!burst.add(p.data(), segment))
                std::abort();
        }
        ++packets;
        payload += payload_of(p);
    }
};

void split_read(const uint8_t* data, size_t size) {
    if (size < VnetHeader::kBytes)
        return;
    const VnetHeader header = VnetHeader::parse(data);
    Bytes packet(kPrefix, kPrefix + kTunPrefixBytes);
    packet.insert(packet.end(), data + VnetHeader::kBytes, data + size);
    OffloadedPacket split;
    if (!split.start(header, packet.data(), packet.size()))
        return;
    size_t length = 0;
    while (const uint8_t* segment = split.next(&length)) {
        if (length == 0 || segment < packet.data() ||
            segment + length > packet.data() + packet.size())
            std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Burst burst;
    size_t at = 0;
    while (at + kRecordHeadBytes <= size) {
        const uint8_t mode = data[at];
        const size_t length =
            std::min<size_t>(load_be16(data + at + 1), size - at - kRecordHeadBytes);
        const uint8_t* bytes = data + at + kRecordHeadBytes;
        at += kRecordHeadBytes + length;
        if ((mode & kForBurst) == 0) {
            split_read(bytes, length);
            continue;
        }
        Bytes packet(kPrefix, kPrefix + kTunPrefixBytes);
        packet.insert(packet.end(), bytes, bytes + length);
        if ((mode & kMakeValid) != 0)
            make_valid(packet);
        burst.add(packet);
    }
    if (!burst.burst.empty())
        burst.take();
    return 0;
}
