/*
 * Stores and decodes a received unit, and renders raw bytes for logs; a backslash is escaped as
 * well, so a shown \x02 stands for a byte.
 */
#include "message.h"

#include <cstdio>

namespace vxg {

void message::set(const std::string& unit) {
    text = unit;
    parse();
}

std::string printable(const std::string& bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out;
}

}  // namespace vxg
