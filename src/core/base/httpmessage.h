// The HTTP heads that the bonding client and the web server send and receive: a request record
// that renders its head or fills itself from a received one, and a parser that cuts a received
// head into start-line tokens and header lines. Finding the end of a head, size limits and bodies
// are left to each user.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Names keep their case and may repeat; the order is the order on the wire.
using HTTPHeaderList = std::vector<std::pair<std::string, std::string>>;

struct HTTPMessage {
    std::string method;
    std::string path;   // as on the request line, beginning with "/"
    std::string query;  // without the "?"; empty for none
    std::string version;
    HTTPHeaderList headers;
    bool keepAlive = false;  // some "Connection" value holds "keep-alive" in any case

    // The head only, ended by its empty line; nothing is added that is not in the record.
    std::string toRequestText() const;
    // Fills the record from one request head [begin, end) ending with CR LF CR LF, the way the
    // web server reads it: the path is URL-decoded, the query kept as sent. False when a start
    // token, header name or value holds a byte below 0x20 or a colon is not followed by a space.
    bool parseRequest(const char* begin, const char* end);
};

struct HTTPHeaders {
    HTTPHeaderList headers;
    std::string version;  // first start-line token: a response's version, a request's method
};

// Parses [begin, end), which must hold exactly one head ending with CR LF CR LF. The second and
// third start-line tokens (status and reason, or path and version) go to the two texts. Outputs
// are cleared first and are not meaningful after a failure.
bool parse_http_head(HTTPHeaders& head, const char* begin, const char* end, std::string& second,
                     std::string& third);

// The value of the first header named exactly `name`; a missing header reads as empty.
std::string find_http_header(const HTTPHeaderList& headers, std::string_view name);

// True when `value`, lowered to small letters, contains `token` (given in small letters).
bool http_value_contains(std::string_view value, std::string_view token);
