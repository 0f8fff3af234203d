// The payload of one stream record of a proxy flow, whose tag is the session index: a 16-bit
// big-endian flags field, then for Open the destination, otherwise bytes of the session's TCP
// stream (none for a pure flag packet).
#pragma once

#include <cstddef>
#include <cstdint>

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
// An Open's destination: the IPv4 socket address as SO_ORIGINAL_DST gives it.
constexpr size_t kProxyDestinationBytes = 16;

inline uint16_t load_proxy_flags(const uint8_t* packet) {
    return static_cast<uint16_t>(packet[0] << 8 | packet[1]);
}

inline void store_proxy_flags(uint8_t* packet, uint16_t flags) {
    packet[0] = static_cast<uint8_t>(flags >> 8);
    packet[1] = static_cast<uint8_t>(flags);
}
