// Small process-wide helpers: where the program lives, file access, monotonic clocks, random
// texts and two text functions for the web server and certificate handling.
#pragma once

#include <openssl/x509.h>

#include <cstdint>
#include <string>

std::string executable_directory();
bool file_exists(const std::string& path);
std::string resolve_path(const std::string& name, const std::string& base);
std::string read_file(const std::string& path);
// Both write the text whole to a temporary file beside `path` ("PATH.tmp") and rename it over
// `path`: a failed write or a crash leaves the old file as it was. False when any step failed.
// A symbolic link at `path` is replaced, not followed.
bool write_file(const std::string& path, const std::string& text);
// The same, readable and writable by the owner only.
bool write_private_file(const std::string& path, const std::string& text);

// Milliseconds wrap at 32 bits: compare them by unsigned subtraction.
uint32_t monotonic_ms();
int64_t monotonic_us();
bool stamp_monotonic_us(int64_t& field);

std::string random_string(size_t length);
std::string certificate_common_name(X509* certificate);
std::string url_decode(const std::string& text);
// The value of one hexadecimal digit, -1 for any other character.
int hex_value(char c);
bool always_true();
