// The service URL of a quick-connect code, split for the connect and the request line.
#pragma once

#include <string>

struct QuickConnectUrl {
    static constexpr const char* kPlainPort = "80";
    static constexpr const char* kTlsPort = "443";

    // False for "https://", true for "http://" and for a text without a scheme.
    bool plain = true;
    std::string host;
    // A service text, passed to the connect unexamined.
    std::string port = kPlainPort;
    // From the first "/" after the host on, query included.
    std::string path;

    // False for an empty host, or a ":" without a port behind it. A URL that ends after the host
    // asks for "/".
    bool parse(const std::string& url);
};
