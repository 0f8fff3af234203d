#include "tunnel/bondingtunneltapdevice.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "recording_tunnel.h"
#include "tun_test_network.h"

namespace {

using namespace tun_test;

constexpr size_t kEthernetHeaderBytes = 14;
constexpr uint8_t kPeerMac[6] = {0x02, 0, 0, 0, 0, 0x02};
constexpr uint16_t kArpRequest = 1, kArpReply = 2;

// Prefix, broadcast Ethernet header and an ARP request from 10.9.0.2 for the device's address.
Bytes arp_request() {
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

bool is_arp_reply_to_peer(const Bytes& frame) {
    if (frame.size() < kPrefixBytes + kEthernetHeaderBytes + 28)
        return false;
    const uint8_t* eth = &frame[kPrefixBytes];
    const uint8_t* arp = eth + kEthernetHeaderBytes;
    return load_be16(&frame[2]) == 0x0806 && std::equal(kPeerMac, kPeerMac + 6, eth) &&
           load_be16(eth + 12) == 0x0806 && load_be16(arp + 6) == kArpReply &&
           std::equal(kDeviceAddress, kDeviceAddress + 4, arp + 14);
}

TEST(TapDevice, CarriesAnEthernetFrameBothWays) {
    ASSERT_TRUE(enter_private_network());
    PassLoop loop;
    RecordingTunnel tunnel(&loop, "client");
    BondingTunnelTapDevice device(&tunnel);
    ASSERT_TRUE(device.isOpen());

    // Renamed while down, as the tunnel does before it attaches the device to its bridge.
    EXPECT_FALSE(device.renameInterface("a-name-too-long-for-linux"));
    ASSERT_TRUE(device.renameInterface("tvktap0"));
    EXPECT_STREQ(device.interfaceName(), "tvktap0");
    ASSERT_TRUE(bring_up("tvktap0"));

    const Bytes request = arp_request();
    ASSERT_TRUE(device.writePacket(request.data(), request.size()));
    loop.runPasses(200, [&] {
        return std::any_of(tunnel.packets.begin(), tunnel.packets.end(), is_arp_reply_to_peer);
    });
    EXPECT_TRUE(std::any_of(tunnel.packets.begin(), tunnel.packets.end(), is_arp_reply_to_peer));
}

}  // namespace
