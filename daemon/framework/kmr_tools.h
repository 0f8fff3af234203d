// Text helpers of the device programs.
#pragma once

#include <string>
#include <vector>

#include "framework/kmr_export.h"

namespace kmr_tools {

// Appends the tokens of text to out. Leading delimiters are skipped, two adjacent delimiters give
// an empty token, a trailing delimiter gives a final empty token; tokens are trimmed of blanks,
// tabs and LF (not CR).
KMR_EXPORT void tokenize(const std::string& text, std::vector<std::string>& out,
                         const std::string& delimiters);
// Removes leading and trailing blanks; a text of blanks only becomes empty.
KMR_EXPORT void skipwhite(std::string& text);
// Removes the last n characters, or all of them when the text is shorter.
KMR_EXPORT void chop(std::string& text, int n);
// Removes trailing CR and LF characters in any mix.
KMR_EXPORT void chopcrlf(std::string& text);

}  // namespace kmr_tools
