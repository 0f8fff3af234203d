// Text helpers of the configuration reader.
#pragma once

#include <string>
#include <vector>

#include "config/konf_export.h"

// Like kmr_tools::tokenize, except that tokens of blanks, tabs and LF only, and the empty token
// after a trailing delimiter, are dropped. Two adjacent delimiters still give an empty token.
KONF_EXPORT void tokenize(const std::string& text, std::vector<std::string>& out,
                          const std::string& delimiters);
// Removes the last n characters, or all of them when the text is shorter.
KONF_EXPORT void chop(std::string& text, int n);
// Removes trailing CR and LF characters in any mix.
KONF_EXPORT void chopcrlf(std::string& text);
