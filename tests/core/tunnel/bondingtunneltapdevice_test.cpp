/*
 * Renames a tap device while it is down, brings it up and writes an ARP request into it, then runs
 * the loop until the reply turns up among the packets the tunnel recorded.
 */
#include "tunnel/bondingtunneltapdevice.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "recording_tunnel.h"
#include "tun_test_network.h"

namespace {

using namespace tun_test;

TEST(TapDevice, CarriesAnEthernetFrameBothWays) {
    ASSERT_TRUE(enter_private_network());
    PassLoop loop;
    RecordingTunnel tunnel(&loop, "client");
    BondingTunnelTapDevice device(&tunnel);
    ASSERT_TRUE(device.isOpen());

    // Renamed while down, as the tunnel does before it attaches the device to its bridge.
    EXPECT_FALSE(device.renameInterface("a-name-too-long-for-linux"));
    // Linux keeps an interface name in 16 bytes with its closing zero: the 25 characters above
    // cannot fit, these 7 do.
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
