/*
 * Edits and splits strings by searching for positions first and then cutting, with npos marking
 * that nothing was found.
 */
#include "framework/kmr_tools.h"

#include <algorithm>

namespace {

constexpr char kTokenBlanks[] = " \t\n";

std::string trimmed(const std::string& text) {
    const size_t first = text.find_first_not_of(kTokenBlanks);
    if (first == std::string::npos)
        return "";
    return text.substr(first, text.find_last_not_of(kTokenBlanks) - first + 1);
}

}  // namespace

// With "," the text "a,,b" gives start 0, end 1 for "a", then start 2, end 2 for an empty token,
// then start 3 to the end for "b". An empty text, or one of delimiters alone, appends nothing.
void kmr_tools::tokenize(const std::string& text, std::vector<std::string>& out,
                         const std::string& delimiters) {
    size_t start = text.find_first_not_of(delimiters);
    for (;;) {
        const size_t end = text.find_first_of(delimiters, start);
        if (start == std::string::npos && end == std::string::npos)
            return;
        if (start < end)
            out.push_back(trimmed(text.substr(start, end - start)));
        else
            out.emplace_back();
        if (end == std::string::npos)
            return;
        start = end + 1;
    }
}

void kmr_tools::skipwhite(std::string& text) {
    const size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos) {
        text.clear();
        return;
    }
    // The tail goes first, so that the index in first still holds.
    text.erase(text.find_last_not_of(' ') + 1);
    text.erase(0, first);
}

void kmr_tools::chop(std::string& text, int n) {
    // The minimum keeps the position from wrapping below zero; n of 0 or less changes nothing.
    if (n > 0)
        text.erase(text.size() - std::min(text.size(), static_cast<size_t>(n)));
}

void kmr_tools::chopcrlf(std::string& text) {
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n'))
        text.pop_back();
}
