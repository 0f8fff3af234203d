/*
 * Checks address text as whole strings: prefix lengths digit by digit, dotted quads through
 * inet_pton. The network and netmask checks combine these two, and the DNS list is split at
 * whitespace and filtered item by item.
 */
#include "tunnel/serveraddress.h"

#include <arpa/inet.h>

#include <sstream>

#include "base/log.h"

namespace {

constexpr unsigned kMaxPrefixLength = 32;
constexpr size_t kMaxPrefixDigits = 2;
constexpr size_t kMaxLoggedBytes = 64;
constexpr size_t kMaxDnsServers = 16;

bool is_prefix_length(const std::string& text) {
    // Two digits at most keep the sum below 100, so it cannot overflow; "33" passes this test and
    // fails the range check at the end.
    if (text.empty() || text.size() > kMaxPrefixDigits)
        return false;
    unsigned value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + unsigned(c - '0');
    }
    return value <= kMaxPrefixLength;
}

// A server text in a log line: cut short and without control bytes.
std::string printable(const std::string& text) {
    std::string shown = text.substr(0, kMaxLoggedBytes);
    // The cast matters where char is signed: bytes from 0x80 up would be negative and count as
    // control bytes.
    for (char& c : shown)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '?';
    return shown;
}

}  // namespace

bool is_ipv4_address(const std::string& text) {
    in_addr address{};
    // inet_pton stops at the first NUL, so text hidden behind one would pass unseen without the
    // search.
    return text.find('\0') == std::string::npos && inet_pton(AF_INET, text.c_str(), &address) == 1;
}

bool is_ipv4_network(const std::string& text) {
    const size_t slash = text.find('/');
    if (slash == std::string::npos)
        return is_ipv4_address(text);
    // A trailing slash leaves an empty prefix, which is refused, as is a second slash, which is no
    // digit.
    return is_ipv4_address(text.substr(0, slash)) && is_prefix_length(text.substr(slash + 1));
}

bool is_ipv4_netmask(const std::string& text) {
    return is_prefix_length(text) || is_ipv4_address(text);
}

std::vector<std::string> valid_dns_servers(const std::string& text) {
    std::vector<std::string> servers;
    std::istringstream items(text);
    for (std::string item; items >> item;) {
        // Counts accepted servers, so rejected items use up no place.
        if (servers.size() == kMaxDnsServers) {
            LOG(logging::kWarning, "Ignoring DNS servers from the server beyond the first {}",
                kMaxDnsServers);
            break;
        }
        if (is_ipv4_address(item))
            servers.push_back(item);
        else
            LOG(logging::kWarning, "Ignoring DNS server '{}' from the server: no IPv4 address",
                printable(item));
    }
    return servers;
}
