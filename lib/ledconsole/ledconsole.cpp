/*
 * Answers the host by letting the global cons look up the process name and copying it into the
 * global state, whose address is returned. The splitter here also serves led_console::getpid().
 */
#include "ledconsole/ledconsole.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr char kConsoleDevice[] = "/dev/ttymxc3";
constexpr char kTokenBlanks[] = " \t\n";

}  // namespace

led_console cons(kConsoleDevice);
char state[kStateBytes];

const char* lcs_status(void) {
    std::string name;
    try {
        name = cons.status();
    } catch (...) {
        // The host is not C++: nothing may unwind into it.
    }
    // One byte is kept for the terminator: a 40-character name is cut to 31.
    const size_t n = std::min(name.size(), sizeof state - 1);
    memcpy(state, name.data(), n);
    state[n] = '\0';
    return state;
}

void tokenize(const std::string& text, std::vector<std::string>& out,
              const std::string& delimiters) {
    size_t start = text.find_first_not_of(delimiters);
    for (;;) {
        const size_t end = text.find_first_of(delimiters, start);
        if (start == std::string::npos && end == std::string::npos)
            return;
        // "a,,b" split at "," meets start == end at the second comma and gets an empty token
        // there.
        if (start < end) {
            const std::string token = text.substr(start, end - start);
            const size_t first = token.find_first_not_of(kTokenBlanks);
            // A token of blanks alone is kept as an empty string, so the tokens after it keep
            // their index.
            out.push_back(
                first == std::string::npos
                    ? std::string()
                    : token.substr(first, token.find_last_not_of(kTokenBlanks) - first + 1));
        } else {
            out.emplace_back();
        }
        if (end == std::string::npos)
            return;
        start = end + 1;
    }
}
