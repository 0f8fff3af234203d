// SHA-256 of the position server's init and login frames.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

class sha256 {
  public:
    static constexpr size_t kDigestBytes = 32;
    static constexpr size_t kBlockBytes = 64;
    using digest = std::array<uint8_t, kDigestBytes>;

    sha256() { init(); }
    void init();
    void update(const void* data, size_t count);
    digest final();

  private:
    void compress(const uint8_t* block);

    std::array<uint32_t, 8> hash_{};
    std::array<uint8_t, kBlockBytes> buffer_{};
    size_t fill_ = 0;
    // The message length in bits, as two 32-bit words so that 32-bit targets need no wide type.
    uint32_t bits_low_ = 0;
    uint32_t bits_high_ = 0;
};

// The digest of the text's bytes as 64 lower-case hex digits.
std::string sha256_hex(const std::string& text);
