// Which destinations the far end may have the unit connect to: none on the unit's loopback or
// link-local networks, not the unspecified address, and not the unit's own control and web
// ports on any of its addresses.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <vector>

// An empty text when allowed, else why not.
std::string proxy_destination_refusal(const sockaddr_in& destination,
                                      const std::vector<uint16_t>& ownPorts);
