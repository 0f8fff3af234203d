// Flow keys of the packets the tunnel reads from its tun or tap device, so that one conversation
// stays in one flow, and the quick IPv4 UDP test of the direct drop rule. Buffers start with the
// tun driver's 4-byte packet-information prefix; lengths count the whole buffer.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t kTunPrefixBytes = 4;

// 0 for a buffer that is no IPv4 or IPv6 packet long enough to hold its addresses.
uint64_t flow_hash_of_buffer(const uint8_t* buffer, size_t length);

// A tap frame carries an Ethernet header between the prefix and the IP header.
uint64_t flow_hash_of_tap_frame(const uint8_t* frame, size_t length);

// Key of the source and destination addresses of a 40-byte IPv6 header.
uint64_t ipv6_flow_hash(const uint8_t* header);

// The same key for both directions of a conversation: addresses in either order, TCP and UDP
// ports as a sum. 0 as flow_hash_of_buffer.
uint64_t conversation_key_of_buffer(const uint8_t* buffer, size_t length);

bool is_ipv4_udp_packet(const uint8_t* buffer, size_t length);
