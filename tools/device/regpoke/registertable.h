// The registers regpoke knows by name: whole registers and bit fields of them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct RegisterRow {
    std::string name;
    uint32_t address;
    unsigned shift;
    uint32_t mask;
    char format;  // 'x' hexadecimal, '<' shown as 1 << value, else unsigned decimal
    std::string text;

    bool wholeRegister() const { return shift == 0 && mask == 0xFFFFFFFFu; }
};

// The built-in table, in dump order.
const std::vector<RegisterRow>& register_table();
