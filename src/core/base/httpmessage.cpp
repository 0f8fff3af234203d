#include "base/httpmessage.h"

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

}  // namespace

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
