/*
 * Normalises a request path and picks a content type from its ending, as two independent functions
 * without shared state. The first keeps a stack of path segments that ".." pops; the second scans
 * a small table.
 */
#include "web/staticfile.h"

#include <string_view>
#include <vector>

namespace {

struct ContentType {
    std::string_view extension;
    const char* type;
};

constexpr ContentType kContentTypes[] = {
    {"html", "text/html; charset=utf-8"},
    {"htm", "text/html; charset=utf-8"},
    {"js", "application/javascript; charset=utf-8"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"jpe", "image/jpeg"},
    {"png", "image/png"},
    {"svg", "image/svg+xml"},
    {"css", "text/css"},
};
constexpr const char* kDefaultContentType = "text/plain";

}  // namespace

std::optional<std::string> remove_dot_segments(const std::string& path) {
    // Kept segments as [begin, end) of `path`; the text after the last "/" is copied unchanged.
    std::vector<std::string_view> kept;
    const std::string_view whole(path);
    const size_t last = whole.rfind('/');
    size_t begin = 1;
    while (begin <= last) {
        // Always finds a slash, because `begin` is not past the last one.
        const size_t end = whole.find('/', begin);
        const std::string_view segment = whole.substr(begin, end - begin);
        if (segment == "..") {
            if (kept.empty())
                return std::nullopt;
            kept.pop_back();
        } else if (segment != ".") {
            // Empty segments are kept too, so "//a" stays "//a".
            kept.push_back(segment);
        }
        begin = end + 1;
    }
    const std::string_view tail = whole.substr(last + 1);
    // The tail is not resolved, only refused where it would leave the root: "/.." gives none,
    // "/a/.." comes back unchanged.
    if (tail == ".." && kept.empty())
        return std::nullopt;
    std::string cleaned;
    cleaned.reserve(path.size());
    for (const std::string_view segment : kept) {
        cleaned += '/';
        cleaned += segment;
    }
    cleaned += '/';
    cleaned += tail;
    return cleaned;
}

const char* content_type_for(const std::string& path) {
    const size_t dot = path.rfind('.');
    // The last dot may sit in a directory name: "/a.b/c" yields "b/c", which matches nothing and
    // gives the default.
    const std::string_view extension =
        dot == std::string::npos ? std::string_view(path) : std::string_view(path).substr(dot + 1);
    for (const ContentType& entry : kContentTypes)
        if (entry.extension == extension)
            return entry.type;
    return kDefaultContentType;
}
