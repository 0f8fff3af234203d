// Which netlink reads the route monitor passes on.
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cstring>
#include <vector>

#include "tesmor/route_monitor.h"

namespace {

// Builds single IPv4 route messages by hand and checks that route_change returns the message type
// for a unicast add or removal, and 0 for other route types, other message types, a truncated
// message and an empty read.
std::vector<unsigned char> netlink_route(uint16_t type, unsigned char route_type, size_t cut = 0) {
    std::vector<unsigned char> bytes(NLMSG_LENGTH(sizeof(rtmsg)) + 16, 0);
    nlmsghdr header{};
    header.nlmsg_len = static_cast<uint32_t>(bytes.size());
    header.nlmsg_type = type;
    rtmsg route{};
    route.rtm_family = AF_INET;
    route.rtm_type = route_type;
    std::memcpy(bytes.data(), &header, sizeof header);
    std::memcpy(bytes.data() + NLMSG_HDRLEN, &route, sizeof route);
    // The cut comes after the header is written, so nlmsg_len still claims the full 44 bytes (16
    // header, 12 rtmsg, 16 spare). A cut of 20 leaves 24 bytes, fewer than the 28 that header and
    // rtmsg take.
    bytes.resize(bytes.size() - cut);
    return bytes;
}

}  // namespace

TEST(RouteChange, OnlyUnicastRouteAddsAndRemovalsCount) {
    struct Case {
        std::vector<unsigned char> bytes;
        int type;
    };
    const Case cases[] = {
        {netlink_route(RTM_NEWROUTE, RTN_UNICAST), RTM_NEWROUTE},
        {netlink_route(RTM_DELROUTE, RTN_UNICAST), RTM_DELROUTE},
        {netlink_route(RTM_NEWROUTE, RTN_LOCAL), 0},
        {netlink_route(RTM_NEWROUTE, RTN_BLACKHOLE), 0},
        {netlink_route(RTM_NEWADDR, RTN_UNICAST), 0},
        {netlink_route(RTM_NEWROUTE, RTN_UNICAST, 20), 0},
        {{}, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(route_monitor::route_change(c.bytes.data(), c.bytes.size()), c.type);
}
