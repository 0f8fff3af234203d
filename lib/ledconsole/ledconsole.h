// The console-owner lookup for hosts that load the library: which process has the LED
// controller's serial console open as its standard input. The host serialises its calls.
#pragma once

#include <string>
#include <vector>

#include "ledconsole/led_console.h"
#include "ledconsole/ledconsole_export.h"

constexpr size_t kStateBytes = 32;

extern "C" {
// The holder's process name (at most 31 characters), or "" when none holds the console or the
// lookup failed. Valid until the next call.
LCS_EXPORT const char* lcs_status(void);
}

extern LCS_EXPORT led_console cons;
extern LCS_EXPORT char state[kStateBytes];

// Appends the tokens of text to out. Leading delimiters are skipped, two adjacent delimiters give
// an empty token, a trailing delimiter gives a final empty token; tokens are trimmed of blanks,
// tabs and LF.
LCS_EXPORT void tokenize(const std::string& text, std::vector<std::string>& out,
                         const std::string& delimiters);
