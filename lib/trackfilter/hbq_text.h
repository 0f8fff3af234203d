// Text helpers of the filter rules and the message-name table.
#pragma once

#include <ios>
#include <string>
#include <vector>

#include "trackfilter/trackfilter_export.h"

// Splits text at any delimiter character. Leading delimiters are skipped, pieces are trimmed of
// blank, tab and LF; a piece that trims to nothing is dropped, the empty piece between two
// adjacent delimiters is kept, a trailing delimiter adds nothing.
HBQ_EXPORT void tokenize(const std::string& text, std::vector<std::string>& out,
                         const std::string& delimiters);
// Removes leading and trailing blanks (the space character only).
HBQ_EXPORT void skipwhite(std::string& text);
// Removes the last n characters, all of a shorter text.
HBQ_EXPORT void chop(std::string& text, int n);
// Removes trailing CR and LF characters.
HBQ_EXPORT void chopcrlf(std::string& text);
// Compares n positions; '?' in either text matches anything, other characters are compared
// lower-cased. 0 when all match, else the mismatching position counted from 1, negative when a's
// character is the smaller. trace prints every step on standard output.
HBQ_EXPORT int strncasecmpwld(const char* a, const char* b, unsigned n, int trace);
// As strncasecmpwld, case-sensitive and without trace.
HBQ_EXPORT int strncmpwld(const char* a, const char* b, unsigned n);
HBQ_EXPORT std::string mytolower(const std::string& text);
// Every byte as "%02x ".
HBQ_EXPORT std::string hexdump(const std::string& text);
// An int read in the given base (std::dec or std::hex); 0 when the text starts with no number.
HBQ_EXPORT int strton(const std::string& text, std::ios_base& (*base)(std::ios_base&));
// strton in hexadecimal for texts beginning "0x" or "0X", else in decimal.
HBQ_EXPORT int strton2(const std::string& text);
