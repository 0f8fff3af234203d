// The HTTP heads that the bonding client sends and receives: a request record that renders its
// head, and a parser that cuts a received head into start-line tokens and header lines. Finding
// the end of a head, size limits and bodies are left to each user.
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

    // The head only, ended by its empty line; nothing is added that is not in the record.
    std::string toRequestText() const;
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
