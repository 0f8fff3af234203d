#include "base/httpmessage.h"

#include <algorithm>

#include "base/utilities.h"

namespace {

constexpr std::string_view kLineEnd = "\r\n";
constexpr std::string_view kHeaderSeparator = ": ";

// Reads into `out` up to `stop`; false when a CR comes first or the range ends.
bool read_until(const char*& at, const char* end, char stop, std::string& out) {
    for (; at != end; ++at) {
        if (*at == stop)
            return true;
        if (*at == '\r')
            return false;
        out += *at;
    }
    return false;
}

// Reads into `out` up to the next CR, then expects the LF behind it.
bool read_line_rest(const char*& at, const char* end, std::string& out) {
    return read_until(at, end, '\r', out) && ++at != end && *at++ == '\n';
}

bool is_control(char c) {
    return static_cast<unsigned char>(c) < 0x20;
}

// Request reading: appends to `out` up to one of the stops. False on a control byte before it;
// true at a stop (left at it) or at the end of the range.
bool read_token(const char*& at, const char* end, std::string_view stops, std::string& out) {
    for (; at != end; ++at) {
        if (stops.find(*at) != std::string_view::npos)
            return true;
        if (is_control(*at))
            return false;
        out += *at;
    }
    return true;
}

// Steps over the CR at `at` and a LF right after it.
void skip_line_end(const char*& at, const char* end) {
    if (at != end && *at == '\r' && ++at != end && *at == '\n')
        ++at;
}

}  // namespace

bool http_value_contains(std::string_view value, std::string_view token) {
    return std::search(value.begin(), value.end(), token.begin(), token.end(), [](char a, char b) {
               return (a >= 'A' && a <= 'Z' ? a + ('a' - 'A') : a) == b;
           }) != value.end();
}

bool HTTPMessage::parseRequest(const char* begin, const char* end) {
    method.clear();
    path.clear();
    query.clear();
    version.clear();
    headers.clear();
    keepAlive = false;

    const char* at = begin;
    if (!read_token(at, end, " ", method))
        return false;
    if (at != end && !read_token(++at, end, "? ", path))
        return false;
    if (at != end && *at == '?' && !read_token(++at, end, " ", query))
        return false;
    if (at != end && !read_token(++at, end, "\r", version))
        return false;
    skip_line_end(at, end);

    while (at != end && *at != '\r') {
        std::string name, value;
        if (!read_token(at, end, ":\r", name))
            return false;
        if (at == end || *at == '\r')
            break;  // a name cut short ends the head
        if (++at == end || *at++ != ' ')
            return false;
        if (!read_token(at, end, "\r", value))
            return false;
        skip_line_end(at, end);
        headers.emplace_back(std::move(name), std::move(value));
    }

    path = url_decode(path);
    for (const auto& [name, value] : headers)
        if (name == "Connection" && http_value_contains(value, "keep-alive"))
            keepAlive = true;
    return true;
}

std::string HTTPMessage::toRequestText() const {
    std::string text = method + ' ' + path;
    if (!query.empty())
        text += '?' + query;
    text += ' ';
    text += version;
    text += kLineEnd;
    for (const auto& [name, value] : headers) {
        text += name;
        text += kHeaderSeparator;
        text += value;
        text += kLineEnd;
    }
    text += kLineEnd;
    return text;
}

bool parse_http_head(HTTPHeaders& head, const char* begin, const char* end, std::string& second,
                     std::string& third) {
    head.headers.clear();
    head.version.clear();
    second.clear();
    third.clear();

    const char* at = begin;
    if (!read_until(at, end, ' ', head.version))
        return false;
    ++at;
    if (!read_until(at, end, ' ', second))
        return false;
    ++at;
    if (!read_line_rest(at, end, third))
        return false;

    while (at != end && *at != '\r') {
        std::string name, value;
        if (!read_until(at, end, ':', name))
            return false;
        if (++at == end || *at++ != ' ')
            return false;
        if (!read_line_rest(at, end, value))
            return false;
        head.headers.emplace_back(std::move(name), std::move(value));
    }
    // The empty line must be the last thing in the range.
    return at != end && ++at != end && *at == '\n' && ++at == end;
}

std::string find_http_header(const HTTPHeaderList& headers, std::string_view name) {
    for (const auto& [key, value] : headers)
        if (key == name)
            return value;
    return "";
}
