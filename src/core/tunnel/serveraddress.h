// Checks of the addressing the server sends (client address, gateway, netmask, DNS servers,
// routes) before any of it reaches an event script: only plain IPv4 text passes.
#pragma once

#include <string>
#include <vector>

// Dotted-quad IPv4 address.
bool is_ipv4_address(const std::string& text);
// An IPv4 address with an optional "/" and prefix length 0 to 32.
bool is_ipv4_network(const std::string& text);
// A prefix length 0 to 32 or a dotted-quad mask.
bool is_ipv4_netmask(const std::string& text);
// The blank-separated items of a DNS servers text that are IPv4 addresses, at most 16; each
// other one is logged and left out.
std::vector<std::string> valid_dns_servers(const std::string& text);
