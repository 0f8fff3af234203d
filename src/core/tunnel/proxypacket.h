// The payload of one stream record of a proxy flow, whose tag is the session index: a 16-bit
// big-endian flags field, then for Open the destination, otherwise bytes of the session's TCP
// stream (none for a pure flag packet).
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/byteorder.h"

enum ProxyFlag : uint16_t {
    kProxyOpen = 1,     // open a session; the data is the destination
    kProxyClose = 2,    // the sender's side of the connection has ended
    kProxyClosed = 4,   // acknowledges a Close, or answers for a session that does not exist
    kProxyPause = 8,    // stop sending data for this session
    kProxyResume = 16,  // send again
};

constexpr size_t kProxyFlagsBytes = 2;
constexpr uint16_t kMaxProxySessions = 1024;
// One read of a local socket: a proxy packet then never exceeds 16384 bytes.
constexpr size_t kMaxProxyDataBytes = 16382;
constexpr size_t kMaxProxyPacketBytes = kProxyFlagsBytes + kMaxProxyDataBytes;
// An Open's destination: the IPv4 socket address as SO_ORIGINAL_DST gives it on the unit, a
// little-endian address family, then port and address in network order, then 8 zero bytes.
constexpr size_t kProxyDestinationBytes = 16;
constexpr size_t kProxyPortOffset = 2;
constexpr size_t kProxyAddressOffset = 4;
constexpr size_t kProxyZeroOffset = 8;
static_assert(kProxyAddressOffset + sizeof(in_addr_t) == kProxyZeroOffset);
static_assert(kProxyZeroOffset + 8 == kProxyDestinationBytes);

inline uint16_t load_proxy_flags(const uint8_t* packet) {
    return static_cast<uint16_t>(packet[0] << 8 | packet[1]);
}

inline void store_proxy_flags(uint8_t* packet, uint16_t flags) {
    packet[0] = static_cast<uint8_t>(flags >> 8);
    packet[1] = static_cast<uint8_t>(flags);
}

inline void store_proxy_destination(uint8_t* bytes, const sockaddr_in& destination) {
    store_le16(bytes, AF_INET);
    store_be16(bytes + kProxyPortOffset, ntohs(destination.sin_port));
    store_be32(bytes + kProxyAddressOffset, ntohl(destination.sin_addr.s_addr));
    std::memset(bytes + kProxyZeroOffset, 0, kProxyDestinationBytes - kProxyZeroOffset);
}

// Needs kProxyDestinationBytes; the family field is taken as IPv4 whatever it says.
inline sockaddr_in load_proxy_destination(const uint8_t* bytes) {
    sockaddr_in destination{};
    destination.sin_family = AF_INET;
    destination.sin_port = htons(load_be16(bytes + kProxyPortOffset));
    destination.sin_addr.s_addr = htonl(load_be32(bytes + kProxyAddressOffset));
    return destination;
}
