/*
 * Splits the text from left to right: the scheme sets the default port and the TLS choice, then
 * the first ":" or "/" ends the host and decides how the rest is read.
 */
#include "quickconnecturl.h"

#include <string_view>

namespace {

constexpr std::string_view kPlainScheme = "http://";
constexpr std::string_view kTlsScheme = "https://";
constexpr char kRootPath[] = "/";

}  // namespace

bool QuickConnectUrl::parse(const std::string& url) {
    *this = QuickConnectUrl{};
    std::string_view rest(url);
    if (rest.starts_with(kPlainScheme)) {
        rest.remove_prefix(kPlainScheme.size());
    } else if (rest.starts_with(kTlsScheme)) {
        rest.remove_prefix(kTlsScheme.size());
        plain = false;
        port = kTlsPort;
    }
    const size_t cut = rest.find_first_of(":/");
    host = rest.substr(0, cut);
    if (host.empty())
        return false;
    if (cut == std::string_view::npos) {
        path = kRootPath;
        return true;
    }
    if (rest[cut] == '/') {
        path = rest.substr(cut);
        return true;
    }
    const size_t slash = rest.find('/', cut + 1);
    if (slash == std::string_view::npos || slash == cut + 1)
        return false;
    // For "host:8443/a" cut is 4 and slash is 9, so the port is the 4 characters from 5 on and the
    // path is "/a".
    port = rest.substr(cut + 1, slash - cut - 1);
    path = rest.substr(slash);
    return true;
}
