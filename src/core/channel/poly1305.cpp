#include "channel/poly1305.h"

#include <cstring>

#include "channel/poly1305forms.h"

namespace {

template <class Form>
void authenticate(uint8_t tag[kPoly1305TagSize], const uint8_t* message, size_t length,
                  const uint8_t key[kPoly1305KeySize]) {
    Form poly(key);
    const size_t full = length / kPoly1305BlockSize;
    poly.blocks(message, full, true);
    const size_t rest = length % kPoly1305BlockSize;
    if (rest > 0) {
        // A short last block gets a 1 byte after it instead of the 2^128 bit.
        uint8_t last[kPoly1305BlockSize] = {};
        std::memcpy(last, message + full * kPoly1305BlockSize, rest);
        last[rest] = 1;
        poly.blocks(last, 1, false);
    }
    poly.finish(tag);
}

}  // namespace

void poly1305_auth_limb26(uint8_t tag[kPoly1305TagSize], const uint8_t* message, size_t length,
                          const uint8_t key[kPoly1305KeySize]) {
    authenticate<Poly1305Limb26>(tag, message, length, key);
}

#if TARVIK_POLY1305_LIMB44
void poly1305_auth_limb44(uint8_t tag[kPoly1305TagSize], const uint8_t* message, size_t length,
                          const uint8_t key[kPoly1305KeySize]) {
    authenticate<Poly1305Limb44>(tag, message, length, key);
}

void poly1305_auth(uint8_t tag[kPoly1305TagSize], const uint8_t* message, size_t length,
                   const uint8_t key[kPoly1305KeySize]) {
    authenticate<Poly1305Limb44>(tag, message, length, key);
}

const char* poly1305_form() {
    return "44-bit limbs";
}
#else
void poly1305_auth(uint8_t tag[kPoly1305TagSize], const uint8_t* message, size_t length,
                   const uint8_t key[kPoly1305KeySize]) {
    authenticate<Poly1305Limb26>(tag, message, length, key);
}

const char* poly1305_form() {
    return "26-bit limbs";
}
#endif

bool poly1305_verify(const uint8_t a[kPoly1305TagSize], const uint8_t b[kPoly1305TagSize]) {
    uint32_t difference = 0;
    for (size_t i = 0; i < kPoly1305TagSize; ++i)
        difference |= uint32_t(a[i] ^ b[i]);
    return difference == 0;
}
