// CRC-16/ARC (reflected polynomial 0xA001, initial value 0, no final XOR) that closes the
// position server's frames.
#pragma once

#include <cstdint>
#include <string>

class crc16 {
  public:
    // Over the bytes of text up to its first NUL byte.
    static uint16_t compute(const std::string& text);
    // The CRC as 4 upper-case hex digits.
    static std::string hex(const std::string& text);

  private:
    static const uint16_t* table();
};
