// A private network namespace for device tests, and ICMP echo requests as the tun device carries
// them (4-byte packet-information prefix first), so the kernel answers what a test writes.
#pragma once

#include <poll.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace tun_test {

using Bytes = std::vector<uint8_t>;

// The device's address; requests come from 10.9.0.<host> on the same network.
constexpr const char* kDeviceCidr = "10.9.0.1/24";
constexpr uint8_t kDeviceAddress[4] = {10, 9, 0, 1};
constexpr size_t kPrefixBytes = 4;
constexpr size_t kIpv4HeaderBytes = 20;
constexpr size_t kIcmpHeaderBytes = 8;
constexpr uint8_t kIcmpEchoRequest = 8;
constexpr uint8_t kIcmpEchoReply = 0;

// The calling thread, and every thread and process it starts later, leave the host's network.
// IPv6 is off so that the kernel sends nothing of its own through the devices.
inline bool enter_private_network() {
    if (unshare(CLONE_NEWNET) != 0)
        return false;
    for (const char* scope : {"all", "default"}) {
        std::ofstream(std::string("/proc/sys/net/ipv6/conf/") + scope + "/disable_ipv6") << "1";
    }
    return true;
}

inline bool bring_up(const std::string& interface, const std::string& cidr = kDeviceCidr) {
    const std::string command =
        "ip addr add " + cidr + " dev " + interface + " && ip link set " + interface + " up";
    return std::system(command.c_str()) == 0;
}

inline uint16_t internet_checksum(const uint8_t* data, size_t length) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < length; i += 2)
        sum += uint32_t{data[i]} << 8 | data[i + 1];
    if (length % 2 != 0)
        sum += uint32_t{data[length - 1]} << 8;
    while (sum >> 16 != 0)
        sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

inline void store_be16(uint8_t* p, uint16_t value) {
    p[0] = static_cast<uint8_t>(value >> 8);
    p[1] = static_cast<uint8_t>(value);
}

inline uint16_t load_be16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

// Prefix, IPv4 header from 10.9.0.<sourceHost> to the device, ICMP echo request.
inline Bytes icmp_echo(uint16_t sequence, uint8_t sourceHost = 2, size_t payloadBytes = 16) {
    Bytes b(kPrefixBytes + kIpv4HeaderBytes + kIcmpHeaderBytes + payloadBytes, 0);
    store_be16(&b[2], 0x0800);
    uint8_t* ip = &b[kPrefixBytes];
    ip[0] = 0x45;
    store_be16(ip + 2, static_cast<uint16_t>(b.size() - kPrefixBytes));
    ip[8] = 64;
    ip[9] = 1;
    ip[12] = 10, ip[13] = 9, ip[14] = 0, ip[15] = sourceHost;
    std::copy(kDeviceAddress, kDeviceAddress + 4, ip + 16);
    store_be16(ip + 10, internet_checksum(ip, kIpv4HeaderBytes));
    uint8_t* icmp = ip + kIpv4HeaderBytes;
    icmp[0] = kIcmpEchoRequest;
    store_be16(icmp + 4, 0x7a11);
    store_be16(icmp + 6, sequence);
    for (size_t i = 0; i < payloadBytes; ++i)
        icmp[kIcmpHeaderBytes + i] = static_cast<uint8_t>(i);
    store_be16(icmp + 2, internet_checksum(icmp, kIcmpHeaderBytes + payloadBytes));
    return b;
}

// The sequence number of an echo reply as read from the device, or -1.
inline int echo_reply_sequence(const Bytes& packet) {
    if (packet.size() < kPrefixBytes + kIpv4HeaderBytes + kIcmpHeaderBytes)
        return -1;
    const uint8_t* ip = &packet[kPrefixBytes];
    const size_t ihl = (ip[0] & 0x0f) * 4u;
    if (load_be16(&packet[2]) != 0x0800 || ip[9] != 1 ||
        packet.size() < kPrefixBytes + ihl + kIcmpHeaderBytes || ip[ihl] != kIcmpEchoReply)
        return -1;
    return load_be16(ip + ihl + 6);
}

// Every queue of a tun device, and the bytes of the virtio-net header its reads and writes carry
// between the prefix and the packet.
struct DeviceQueues {
    std::vector<int> descriptors;
    size_t vnetHeaderBytes = 0;

    auto begin() const { return descriptors.begin(); }
    auto end() const { return descriptors.end(); }
};

template <typename Device>
DeviceQueues queues_of(const Device& device) {
    DeviceQueues queues{{}, device.vnetHeaderBytes()};
    for (size_t i = 0; i < device.queueCount(); ++i)
        queues.descriptors.push_back(device.queueDescriptor(i));
    return queues;
}

// One packet, prefix included and virtio-net header left out, from a non-blocking device
// descriptor; empty when none comes within the timeout.
inline Bytes read_packet(int descriptor, int timeoutMs = 1000, size_t vnetHeaderBytes = 0) {
    pollfd p{descriptor, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) != 1)
        return {};
    Bytes b(65536 + 256);
    const ssize_t n = read(descriptor, b.data(), b.size());
    b.resize(n > 0 ? static_cast<size_t>(n) : 0);
    if (b.size() >= kPrefixBytes + vnetHeaderBytes)
        b.erase(b.begin() + kPrefixBytes, b.begin() + kPrefixBytes + vnetHeaderBytes);
    return b;
}

// One packet from whichever queue has one first.
inline Bytes read_packet(const DeviceQueues& queues, int timeoutMs = 1000) {
    std::vector<pollfd> polled;
    for (int queue : queues)
        polled.push_back({queue, POLLIN, 0});
    if (poll(polled.data(), polled.size(), timeoutMs) < 1)
        return {};
    for (const pollfd& p : polled) {
        if ((p.revents & POLLIN) != 0)
            return read_packet(p.fd, 0, queues.vnetHeaderBytes);
    }
    return {};
}

// Sequence numbers of the echo replies waiting on the device's queues, queue by queue in the
// order each holds them.
inline std::vector<int> waiting_replies(const DeviceQueues& queues) {
    std::vector<int> sequences;
    for (int queue : queues) {
        for (Bytes b = read_packet(queue, 0, queues.vnetHeaderBytes); !b.empty();
             b = read_packet(queue, 0, queues.vnetHeaderBytes))
            sequences.push_back(echo_reply_sequence(b));
    }
    return sequences;
}

// Frames of a tap device: prefix, Ethernet header, payload.
constexpr size_t kEthernetHeaderBytes = 14;
constexpr uint8_t kPeerMac[6] = {0x02, 0, 0, 0, 0, 0x02};
constexpr uint16_t kArpRequest = 1, kArpReply = 2;

// Prefix, broadcast Ethernet header and an ARP request from 10.9.0.2 for the device's address.
inline Bytes arp_request() {
    Bytes b(kPrefixBytes + kEthernetHeaderBytes + 28, 0);
    store_be16(&b[2], 0x0806);
    uint8_t* eth = &b[kPrefixBytes];
    std::fill(eth, eth + 6, 0xff);
    std::copy(kPeerMac, kPeerMac + 6, eth + 6);
    store_be16(eth + 12, 0x0806);
    uint8_t* arp = eth + kEthernetHeaderBytes;
    store_be16(arp, 1);
    store_be16(arp + 2, 0x0800);
    arp[4] = 6, arp[5] = 4;
    store_be16(arp + 6, kArpRequest);
    std::copy(kPeerMac, kPeerMac + 6, arp + 8);
    arp[14] = 10, arp[15] = 9, arp[16] = 0, arp[17] = 2;
    std::copy(kDeviceAddress, kDeviceAddress + 4, arp + 24);
    return b;
}

inline bool is_arp_reply_to_peer(const Bytes& frame) {
    if (frame.size() < kPrefixBytes + kEthernetHeaderBytes + 28)
        return false;
    const uint8_t* eth = &frame[kPrefixBytes];
    const uint8_t* arp = eth + kEthernetHeaderBytes;
    return load_be16(&frame[2]) == 0x0806 && std::equal(kPeerMac, kPeerMac + 6, eth) &&
           load_be16(eth + 12) == 0x0806 && load_be16(arp + 6) == kArpReply &&
           std::equal(kDeviceAddress, kDeviceAddress + 4, arp + 14);
}

}  // namespace tun_test
