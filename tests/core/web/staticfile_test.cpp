/*
 * Checks how a request path is cleaned of dot segments, or refused when it climbs above the root,
 * and which content type a file path gets.
 */
#include "web/staticfile.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

TEST(RemoveDotSegments, KeepsThePathInsideTheRoot) {
    struct Case {
        std::string path;
        std::optional<std::string> cleaned;  // none: refused
    };
    // The depth decides: "/a/b/../../c" goes down two and up two and gives "/c", while
    // "/x/../../etc/passwd" is back at the root after the first ".." and is refused at the second.
    const Case cases[] = {
        {"/", "/"},
        {"/a/b/../c.css", "/a/c.css"},
        {"/a/./c.css", "/a/c.css"},
        {"/a/././b/./../c", "/a/c"},
        {"/a//../b", "/a/b"},  // an empty segment is a segment
        {"/a/b/../../c", "/c"},
        {"/.../x", "/.../x"},
        {"/a/..", "/a/.."},  // without a slash behind, a trailing dot segment stays
        {"/a/.", "/a/."},
        {"/.", "/."},
        {"/../", std::nullopt},
        {"/../x", std::nullopt},
        {"/./../x", std::nullopt},
        {"/x/../../", std::nullopt},
        {"/x/../../etc/passwd", std::nullopt},
        {"/..", std::nullopt},  // the root's parent, even without a slash behind
        {"/a/../..", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(remove_dot_segments(c.path), c.cleaned);
    }
}

TEST(RemoveDotSegments, LongRunsOfDotSegmentsTakeOnePass) {
    // Grows to 80,002 characters; a cleaner that rescanned or shifted the whole string for each
    // segment would do quadratic work here.
    std::string path;
    for (int i = 0; i < 40000; ++i)
        path += "/.";
    path += "/x";
    EXPECT_EQ(remove_dot_segments(path), "/x");
}

TEST(ContentTypeFor, ByExtensionCaseSensitively) {
    // text/plain is the fallback: "a.JPG" misses by its case, and the dot in "/w.w/README" belongs
    // to a directory, so that file has no extension.
    const std::pair<std::string, std::string> cases[] = {
        {"/www/index.html", "text/html; charset=utf-8"},
        {"/www/a.htm", "text/html; charset=utf-8"},
        {"/www/app.js", "application/javascript; charset=utf-8"},
        {"/www/a.jpg", "image/jpeg"},
        {"/www/a.jpeg", "image/jpeg"},
        {"/www/a.jpe", "image/jpeg"},
        {"/www/a.png", "image/png"},
        {"/www/a.svg", "image/svg+xml"},
        {"/www/a.css", "text/css"},
        {"/www/a.JPG", "text/plain"},
        {"/www/README", "text/plain"},
        {"/w.w/README", "text/plain"},
        {"/www/a.tar.gz", "text/plain"},
    };
    for (const auto& [path, type] : cases)
        EXPECT_EQ(content_type_for(path), type) << path;
}

}  // namespace
