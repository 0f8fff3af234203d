/*
 * Decodes one hexadecimal frame into an attribute: strips STX and ETX, turns digit pairs into
 * bytes, verifies the check byte and runs the decoder found in selvok_commands. A failed step
 * throws a short reason before latest is assigned, so latest keeps its former value.
 */
#include "vexgate.h"

#include <cstdio>
#include <stdexcept>

#include "selvokcommands.h"

namespace vxg {
namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::string hex_bytes(const std::string& digits) {
    std::string bytes;
    for (size_t i = 0; i + 1 < digits.size(); i += 2) {
        const int high = hex_digit(digits[i]);
        const int low = hex_digit(digits[i + 1]);
        if (high < 0 || low < 0)
            throw std::runtime_error("Invalid hex digit");
        bytes += static_cast<char>(high * 16 + low);
    }
    return bytes;
}

}  // namespace

void vexgate::parse() {
    std::string digits = text;
    if (!digits.empty() && digits.front() == kStx)
        digits.erase(0, 1);
    if (!digits.empty() && digits.back() == kEtx)
        digits.pop_back();
    std::string bytes = hex_bytes(digits);

    // The check byte is the XOR of the others, so XOR over the whole frame gives 0: 17^08^00^12^0D
    // is 0.
    unsigned check = 0;
    for (unsigned char b : bytes)
        check ^= b;
    if (check != 0) {
        char reason[32];
        std::snprintf(reason, sizeof reason, "CRC failure, got %x", check);
        throw std::runtime_error(reason);
    }
    // No bytes at all also XOR to 0, so the check above does not catch an empty frame.
    if (bytes.empty())
        throw std::runtime_error("Frame without bytes");
    bytes.pop_back();
    if (bytes.empty())
        throw std::runtime_error("Frame without command");

    const unsigned first = static_cast<unsigned char>(bytes[0]);
    // After the request marker the command is in the second byte; a marker alone counts as command
    // 0, which the table lacks.
    const unsigned command = first == kRequestMarker
                                 ? (bytes.size() > 1 ? static_cast<unsigned char>(bytes[1]) : 0u)
                                 : first;
    const auto& commands = selvok_commands();
    const auto it = commands.find(static_cast<int32_t>(command));
    if (it == commands.end()) {
        char reason[31];
        std::snprintf(reason, sizeof reason, "Unknown SELVOK cmd %u", command);
        throw std::runtime_error(reason);
    }
    latest = {it->second.name, it->second.decode(bytes)};
}

}  // namespace vxg
