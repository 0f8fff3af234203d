// Base64 of RFC 4648 with the standard alphabet and "=" padding.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

std::string base64_encode(const void* bytes, size_t length);
// Never fails: the first "=" or character outside the alphabet ends the text, and a last group of
// n characters gives n - 1 bytes (a single leftover character gives none).
std::string base64_decode(std::string_view text);
