/*
 * Decides whether a connection target is refused and returns the reason as text. Fixed address
 * ranges are tested first, then the port; the host's interfaces are listed only when the port is
 * one of the given ones.
 */
#include "tunnel/proxydestination.h"

#include <arpa/inet.h>
#include <ifaddrs.h>

#include <algorithm>

namespace {

constexpr uint32_t kLoopbackNet = 0x7f000000;  // 127.0.0.0/8
constexpr uint32_t kLoopbackMask = 0xff000000;
constexpr uint32_t kLinkLocalNet = 0xa9fe0000;  // 169.254.0.0/16
constexpr uint32_t kLinkLocalMask = 0xffff0000;

bool is_own_address(in_addr_t address) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return true;  // unknown: taken as ours, so the port check errs on the safe side
    bool own = false;
    // An interface may be listed without an address, so the null test comes before the family
    // test, and that one before the cast. Both addresses compared are in network byte order.
    for (const ifaddrs* entry = list; entry != nullptr && !own; entry = entry->ifa_next)
        own = entry->ifa_addr != nullptr && entry->ifa_addr->sa_family == AF_INET &&
              reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr == address;
    freeifaddrs(list);
    return own;
}

}  // namespace

std::string proxy_destination_refusal(const sockaddr_in& destination,
                                      const std::vector<uint16_t>& ownPorts) {
    const uint32_t address = ntohl(destination.sin_addr.s_addr);
    if ((address & kLoopbackMask) == kLoopbackNet)
        return "loopback address";
    if ((address & kLinkLocalMask) == kLinkLocalNet)
        return "link-local address";
    if (address == INADDR_ANY)
        return "unspecified address";
    const uint16_t port = ntohs(destination.sin_port);
    if (std::find(ownPorts.begin(), ownPorts.end(), port) != ownPorts.end() &&
        is_own_address(destination.sin_addr.s_addr))
        return "own service port " + std::to_string(port);
    return {};
}
