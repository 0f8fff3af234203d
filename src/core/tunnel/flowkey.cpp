/*
 * Reduces the IP header behind the tun prefix to a 64-bit key or a yes-or-no answer, keeping
 * nothing between calls. The functions that take a whole buffer check its length before they read
 * the version nibble, and answer 0 or false when the bytes do not suffice. An IPv4 flow hash
 * depends on the direction, since the addresses are mixed in header order, while the IPv6 hash and
 * the conversation keys come out equal for both directions.
 */
#include "tunnel/flowkey.h"

#include <algorithm>

#include "base/byteorder.h"

namespace {

constexpr size_t kEthernetHeaderBytes = 14;
constexpr uint64_t kKeySeed = 5309;
constexpr uint64_t kKeyMultiplier = 31;

constexpr size_t kIpv4ProtocolOffset = 9;
constexpr size_t kIpv4AddressesOffset = 12;
constexpr size_t kIpv4AddressesEnd = 20;
constexpr size_t kIpv6AddressesOffset = 8;
constexpr size_t kIpv6AddressesEnd = 40;
constexpr size_t kIpv6KeyGroupBytes = 8;
constexpr size_t kPortBytes = 4;
constexpr size_t kIpv6NextHeaderOffset = 6;

constexpr uint8_t kProtocolTcp = 6;
constexpr uint8_t kProtocolUdp = 17;

int ip_version(const uint8_t* ip) {
    return ip[0] >> 4;
}

// The sum of a TCP or UDP header's ports at `transport`, 0 for other protocols or short packets.
uint32_t port_sum(const uint8_t* ip, size_t available, uint8_t protocol, size_t transport) {
    // The bounds test lets a truncated packet fall back to addresses and protocol instead of
    // reading ports past its end.
    if ((protocol != kProtocolTcp && protocol != kProtocolUdp) ||
        transport + kPortBytes > available)
        return 0;
    // Summing in 32 bits keeps the carry of two large ports; 50000 and 443 give 50443 in either
    // order.
    return uint32_t{load_be16(ip + transport)} + load_be16(ip + transport + 2);
}

// Addresses in header order, then the protocol; TCP and UDP add their ports as a sum so that a
// port swap keeps the key.
uint64_t ipv4_flow_hash(const uint8_t* ip, size_t available) {
    uint64_t h = kKeySeed;
    for (size_t i = kIpv4AddressesOffset; i < kIpv4AddressesEnd; ++i)
        h = h * kKeyMultiplier + ip[i];
    const uint8_t protocol = ip[kIpv4ProtocolOffset];
    h = h * kKeyMultiplier + protocol;
    const size_t transport = static_cast<size_t>(ip[0] & 0x0f) * 4;
    // The division binds tighter than the xor, so only the port sum is halved: 50443 enters as
    // 25221.
    return h ^ port_sum(ip, available, protocol, transport) / 2;
}

uint64_t flow_hash_at(const uint8_t* buffer, size_t length, size_t ip_offset) {
    // Equality is refused too, as the version nibble needs one byte; the test also keeps the
    // subtraction below from wrapping.
    if (length <= ip_offset)
        return 0;
    const uint8_t* ip = buffer + ip_offset;
    const size_t available = length - ip_offset;
    if (ip_version(ip) == 4 && available >= kIpv4AddressesEnd)
        return ipv4_flow_hash(ip, available);
    if (ip_version(ip) == 6 && available >= kIpv6AddressesEnd)
        return ipv6_flow_hash(ip);
    return 0;
}

}  // namespace

uint64_t flow_hash_of_buffer(const uint8_t* buffer, size_t length) {
    return flow_hash_at(buffer, length, kTunPrefixBytes);
}

uint64_t flow_hash_of_tap_frame(const uint8_t* frame, size_t length) {
    return flow_hash_at(frame, length, kTunPrefixBytes + kEthernetHeaderBytes);
}

// Each address forms two 8-byte groups, hashed separately and joined by xor, which ignores their
// order, so swapping source and destination keeps the key. No length is checked here: the caller
// must supply 40 readable bytes.
uint64_t ipv6_flow_hash(const uint8_t* header) {
    uint64_t key = kKeySeed;
    for (size_t group = kIpv6AddressesOffset; group < kIpv6AddressesEnd;
         group += kIpv6KeyGroupBytes) {
        uint64_t g = 0;
        for (size_t i = group; i < group + kIpv6KeyGroupBytes; ++i)
            g = g * kKeyMultiplier + header[i];
        key ^= g;
    }
    return key;
}

uint64_t conversation_key_of_buffer(const uint8_t* buffer, size_t length) {
    if (length <= kTunPrefixBytes)
        return 0;
    const uint8_t* ip = buffer + kTunPrefixBytes;
    const size_t available = length - kTunPrefixBytes;
    if (ip_version(ip) == 4 && available >= kIpv4AddressesEnd) {
        const uint32_t a = load_be32(ip + kIpv4AddressesOffset);
        const uint32_t b = load_be32(ip + kIpv4AddressesOffset + 4);
        const uint8_t protocol = ip[kIpv4ProtocolOffset];
        const size_t transport = static_cast<size_t>(ip[0] & 0x0f) * 4;
        const uint64_t addresses = uint64_t{std::min(a, b)} << 32 | std::max(a, b);
        // The shift leaves the low byte to the protocol: port sum 50443 with TCP gives 0xc50b06.
        return addresses ^ (uint64_t{port_sum(ip, available, protocol, transport)} << 8 | protocol);
    }
    if (ip_version(ip) == 6 && available >= kIpv6AddressesEnd) {
        // Extension headers are not walked; if one follows, its number stands as the protocol and
        // the port sum is 0.
        const uint8_t protocol = ip[kIpv6NextHeaderOffset];
        return ipv6_flow_hash(ip) ^
               (uint64_t{port_sum(ip, available, protocol, kIpv6AddressesEnd)} << 8 | protocol);
    }
    return 0;
}

bool is_ipv4_udp_packet(const uint8_t* buffer, size_t length) {
    if (length < kTunPrefixBytes + kIpv4ProtocolOffset + 1)
        return false;
    const uint8_t* ip = buffer + kTunPrefixBytes;
    return ip_version(ip) == 4 && ip[kIpv4ProtocolOffset] == kProtocolUdp;
}
