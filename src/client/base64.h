// Base64 decoding of quicksetup codes (standard alphabet, "=" padding).
#pragma once

#include <string>
#include <string_view>

// Never fails: the first "=" or character outside the alphabet ends the text, and a last group of
// n characters gives n - 1 bytes (a single leftover character gives none).
std::string base64_decode(std::string_view text);
