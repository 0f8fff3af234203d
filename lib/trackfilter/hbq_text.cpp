/*
 * Splits, trims, compares and converts text without keeping any state. tokenize() and the number
 * readers take apart the rule lines and the UBX name table. strncasecmpwld() does the pattern
 * matching for hbq_flist::filter(), and mytolower() makes the table's keys independent of case.
 */
#include "trackfilter/hbq_text.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <sstream>

namespace {

constexpr char kTokenBlanks[] = " \t\n";

// The unsigned parameter keeps bytes above 0x7f from reaching std::tolower as negative values, for
// which it is undefined.
int lower(unsigned char c) {
    return std::tolower(c);
}

}  // namespace

void tokenize(const std::string& text, std::vector<std::string>& out,
              const std::string& delimiters) {
    size_t start = text.find_first_not_of(delimiters);
    for (;;) {
        const size_t end = text.find_first_of(delimiters, start);
        if (start == std::string::npos && end == std::string::npos)
            return;
        // "A;;B;" split at ";" gives "A", "" and "B": the second ";" has start == end, and the
        // rest after the last one is empty and dropped below.
        if (start < end) {
            const std::string piece = text.substr(start, end - start);
            const size_t first = piece.find_first_not_of(kTokenBlanks);
            if (first != std::string::npos)
                out.push_back(
                    piece.substr(first, piece.find_last_not_of(kTokenBlanks) - first + 1));
        } else {
            out.emplace_back();
        }
        if (end == std::string::npos)
            return;
        start = end + 1;
    }
}

void skipwhite(std::string& text) {
    const size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos) {
        text.clear();
        return;
    }
    // The search from the end cannot fail here, because a non-blank character has already been
    // found.
    text = text.substr(first, text.find_last_not_of(' ') - first + 1);
}

void chop(std::string& text, int n) {
    // The minimum keeps the erase position from dropping below 0: chopping 5 from "abc" erases
    // from 0. Zero or negative n changes nothing.
    if (n > 0)
        text.erase(text.size() - std::min(text.size(), static_cast<size_t>(n)));
}

void chopcrlf(std::string& text) {
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n'))
        text.pop_back();
}

int strncasecmpwld(const char* a, const char* b, unsigned n, int trace) {
    int ca = 0, cb = 0;
    // A zero byte does not end the comparison, so binary messages are compared in full; both texts
    // must have n readable bytes.
    for (unsigned i = 0; i < n; ++i) {
        ca = static_cast<unsigned char>(a[i]);
        cb = static_cast<unsigned char>(b[i]);
        if (trace)
            printf("    CMP: <%c> (0x%02x) <-> <%c> (0x%02x)\n", ca, ca, cb, cb);
        if (ca == '?' || cb == '?' || lower(ca) == lower(cb))
            continue;
        // Counted from 1 because 0 means a match: "abc" against "abD" differs at the third
        // position and gives -3.
        const int position = static_cast<int>(i) + 1;
        const int result = lower(ca) < lower(cb) ? -position : position;
        if (trace)
            printf("    RET: %d: %02x, %02x\n", result, ca, cb);
        return result;
    }
    if (trace)
        printf("    RET(%u): %d: %02x, %02x\n", n, 0, ca, cb);
    return 0;
}

int strncmpwld(const char* a, const char* b, unsigned n) {
    for (unsigned i = 0; i < n; ++i) {
        const int ca = static_cast<unsigned char>(a[i]);
        const int cb = static_cast<unsigned char>(b[i]);
        if (ca == '?' || cb == '?' || ca == cb)
            continue;
        const int position = static_cast<int>(i) + 1;
        return ca < cb ? -position : position;
    }
    return 0;
}

std::string mytolower(const std::string& text) {
    std::string out = text;
    for (char& c : out)
        c = static_cast<char>(lower(static_cast<unsigned char>(c)));
    return out;
}

std::string hexdump(const std::string& text) {
    std::string out;
    // Two digits, the blank and the terminator fill it exactly.
    char hex[4];
    for (const char c : text) {
        snprintf(hex, sizeof hex, "%02x ", static_cast<unsigned char>(c));
        out += hex;
    }
    return out;
}

int strton(const std::string& text, std::ios_base& (*base)(std::ios_base&)) {
    std::istringstream in(text);
    // Reading stops at the first character that does not fit, so "12x" gives 12. A number too
    // large for int becomes the nearest limit.
    int value = 0;
    in >> base >> value;
    return value;
}

int strton2(const std::string& text) {
    // "0x1f" is read as "1f" and gives 31; "010" has no such prefix and gives decimal 10.
    if (text.size() > 1 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        return strton(text.substr(2), std::hex);
    return strton(text, std::dec);
}
