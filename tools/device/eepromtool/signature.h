// RSA-2048 PKCS #1 v1.5 signatures over SHA-256 of the EEPROM data.
#pragma once

#include <optional>
#include <string>

constexpr size_t kSignatureBytes = 256;

// The signature of `data` with the PEM RSA-2048 private key in `keyPath`; nothing after a
// message on standard error.
std::optional<std::string> sign_data(const std::string& keyPath, const std::string& data);

// True only when the PEM certificate, SPKI or PKCS #1 public key in `keyPath` verifies
// `signature` over `data`; a failure to read the key is reported on standard error.
bool verify_data(const std::string& keyPath, const std::string& data, const std::string& signature);
