// Base64 of RFC 4648 with the standard alphabet and "=" padding.
#pragma once

#include <cstddef>
#include <string>

std::string base64_encode(const void* bytes, size_t length);
