/*
 * Turns a numeric status code into a short phrase and a longer description, and wraps such a pair
 * in a small HTML page. The lookup is a binary search over a constant table; a hit hands out the
 * row's texts, a miss gets a generic pair built from the number. The two functions share no state:
 * the caller carries the strings from the first to the second. It may also fill in a description
 * of its own before the lookup, which survives for codes whose row has none.
 */
#include "web/httpstatus.h"

#include <algorithm>
#include <iterator>

namespace {

// One table row. Its pointers refer to string literals, so a row owns nothing and the table can be
// built at compile time.
struct StatusText {
    int code;
    // Must not be null: the lookup assigns it to a std::string without a check.
    const char* phrase;
    const char* description;  // null: the caller's stays
};

// Sorted by code.
constexpr StatusText kStatusTexts[] = {
    {100, "Continue", nullptr},
    {101, "Switching Protocols", nullptr},
    {102, "Processing", nullptr},
    {200, "OK", nullptr},
    {201, "Created", nullptr},
    {202, "Accepted", nullptr},
    {203, "Non-Authoritative Information", nullptr},
    {204, "No content", nullptr},
    {205, "Reset Content", nullptr},
    {206, "Partial Content", nullptr},
    {207, "Multi-Status", nullptr},
    {208, "Already reported", nullptr},
    {226, "IM used", nullptr},
    {300, "Multiple Choices", "Multiple options are available for this resource"},
    {301, "Moved", "The resource has moved."},
    {302, "Found", "The resource has moved temporarily, see other."},
    {303, "See other", "The resource you requested is available elsewhere."},
    {304, "Not modified", nullptr},
    {305, "Use Proxy", "This resource is only available through a proxy."},
    {306, "Switch Proxy", nullptr},
    {307, "Temporary Redirect", "The request should be repeated with another URI."},
    {308, "Permanent Redirect", "The request should be repeated with another URI."},
    {400, "Bad Request", "The server could not decipher your request."},
    {401, "Unauthorized", "Authorization is required to view this resource."},
    {402, "Payment Required", "Reserved for future use."},
    {403, "Forbidden", "You do not have the right permissions to view this resource."},
    {404, "Not Found", "The resource could not be found."},
    {405, "Method not allowed", "This request method is not supported for this resource."},
    {406, "Not acceptable", "The resource is not inacceptable for you."},
    {407, "Proxy Authentication Required", "You must first authenticate yourself with the proxy."},
    {408, "Request Timeout",
     "You did not produce a request within a time that the server deems socially acceptable."},
    {409, "Conflict",
     "Your request could not be processed because of a conflict within the request."},
    {410, "Gone", "This resource is gone forever."},
    {411, "Length Required", "Your request did not specify the length of your content."},
    {412, "Precondition Failed", "The preconditions in your request could not be fulfilled."},
    {413, "Payload Too Large", "Your request is larger than what the server is willing to handle."},
    {414, "URI Too Long", "The URI in your request is too long."},
    {415, "Unsupported Media Type",
     "The media type you supplied is not supported for this resource."},
    {416, "Range Not Satisfiable", "The range you requested cannot be served."},
    {417, "Expectation Failed", "The server cannot fulfill the requirements in your request."},
    {418, "I'm a teapot", "The requested entity body is short and stout."},
    {421, "Misdirected Request",
     "Your request was directed at a server that is not able to produce a response."},
    {422, "Unprocessable Entity", "Your request was well-formed but contained semantic errors"},
    {423, "Locked", "This resource is locked."},
    {424, "Failed Dependency", "Your request failed because a previous request failed."},
    {426, "Upgrade Required", "You should upgrade to a better protocol."},
    {428, "Precondition Required", "Your request must be conditional."},
    {429, "Too Many Requests",
     "You have exceeded the maximum number of requests for a given time."},
    {431, "Request Header Fields Too Large", "The header fields in your request are too large."},
    {451, "Unavailable For Legal Reasons",
     "The resource you are trying to access is not available in your country because of legal "
     "reasons."},
    {500, "Internal Server Error", "There is something wrong with the server."},
    {501, "Not Implemented", "The server undestands your request, but has no means to act on it."},
    {502, "Bad Gateway", "The server received an invalid response from the upstream server."},
    {503, "Service Unavailable", "The server is currently unavailable."},
    {504, "Gateway Timeout", "The upstream server did not response in a timely matter."},
    {505, "HTTP Version Not Supported",
     "The server does not support the HTTP protocol version in your request."},
    {506, "Variant Also Negotiates", "For more information, read RFC 2295!"},
    {507, "Insufficient Storage",
     "The server is unable to store the representation needed to complete the request."},
    {508, "Loop Detected",
     "The server detected an infinite loop while trying to process your request."},
    {510, "Not Extended", "Your request cannot be fulfilled without further extensions."},
    {511, "Network Authentication Required", "I'm a captive portal!"},
};

}  // namespace

// The two outputs are treated differently: `phrase` is overwritten on every path, `description` is
// not. 404 sets both, while 204 sets "No content" and leaves `description` as it came in.
void http_status_text(int code, std::string& phrase, std::string& description) {
    // Finds the first row whose code is not below the wanted one. This relies on the table's
    // order: a row added out of place could be missed, or hide others.
    const auto* found =
        std::lower_bound(std::begin(kStatusTexts), std::end(kStatusTexts), code,
                         [](const StatusText& entry, int wanted) { return entry.code < wanted; });
    // The search may stop at a neighbour, so the code is compared again: 419 lands on the row of
    // 421, and 600 lands on the end. The end is tested first because it must not be dereferenced.
    if (found == std::end(kStatusTexts) || found->code != code) {
        // 419 reads "419 Error"; zero and negative numbers take this path too.
        phrase = std::to_string(code) + " Error";
        // A miss replaces the caller's description, unlike a listed code without one.
        description = "No error description available.";
        return;
    }
    phrase = found->phrase;
    // A string reused from an earlier lookup keeps that lookup's description here, for instance
    // when 304 follows 404.
    if (found->description != nullptr)
        description = found->description;
}

// The phrase appears twice, as title and as heading. The number itself shows only if the phrase
// contains it, so a 404 page says "Not Found" while an unlisted 419 says "419 Error". An empty
// description leaves an empty paragraph.
std::string http_error_page(const std::string& phrase, const std::string& description) {
    return "<!DOCTYPE html>\n<html><head><title>" + phrase + "</title></head><body><h1>" + phrase +
           "</h1><p>" + description + "</p><hr><i>Tarvik Server</i></body></html>";
}
