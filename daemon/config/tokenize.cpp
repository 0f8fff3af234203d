/*
 * Splits text at any one character of a delimiter set, trimming each token, and cuts characters
 * off the end of strings. Results are appended, so what `out` already holds stays.
 */
#include "config/tokenize.h"

#include <algorithm>

namespace {

constexpr char kTokenBlanks[] = " \t\n";

}  // namespace

void tokenize(const std::string& text, std::vector<std::string>& out,
              const std::string& delimiters) {
    // Leading delimiters are skipped, so they give no empty tokens. With "=", the text "=a==b"
    // yields "a", "" and "b".
    size_t start = text.find_first_not_of(delimiters);
    for (;;) {
        const size_t end = text.find_first_of(delimiters, start);
        // Reached with both npos only when the text is empty or all delimiters.
        if (start == std::string::npos && end == std::string::npos)
            return;
        if (start < end) {
            const std::string token = text.substr(start, end - start);
            const size_t first = token.find_first_not_of(kTokenBlanks);
            if (first != std::string::npos)
                out.push_back(
                    token.substr(first, token.find_last_not_of(kTokenBlanks) - first + 1));
        } else {
            out.emplace_back();
        }
        if (end == std::string::npos)
            return;
        start = end + 1;
    }
}

void chop(std::string& text, int n) {
    if (n > 0)
        text.erase(text.size() - std::min(text.size(), static_cast<size_t>(n)));
}

void chopcrlf(std::string& text) {
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n'))
        text.pop_back();
}
