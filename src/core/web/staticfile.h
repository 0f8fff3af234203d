// Path rules of the static files under the web root.
#pragma once

#include <optional>
#include <string>

// Removes the "." and ".." segments that a "/" follows ("/a/./b/../c" becomes "/a/c") in one
// pass; a trailing "/." or "/.." stays. None when a ".." climbs above the root. `path` begins
// with "/".
std::optional<std::string> remove_dot_segments(const std::string& path);

// By the text after the path's last ".", case-sensitively; "text/plain" for anything unknown.
const char* content_type_for(const std::string& path);
