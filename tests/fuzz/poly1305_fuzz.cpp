// Every Poly1305 form this CPU runs and OpenSSL must agree on every key and message. Input: the
// 32-byte key, then the message.
#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>

#include "channel/poly1305.h"

namespace {

void openssl_tag(uint8_t tag[kPoly1305TagSize], const uint8_t* message, size_t length,
                 const uint8_t* key) {
    // Fetched once and kept for the life of the process, so each input pays only for a new
    // context.
    static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "POLY1305", nullptr);
    EVP_MAC_CTX* context = EVP_MAC_CTX_new(mac);
    size_t written = 0;
    // The checks run left to right: a null context stops the chain before it is used, and a tag of
    // any length but kPoly1305TagSize aborts too.
    if (context == nullptr || EVP_MAC_init(context, key, kPoly1305KeySize, nullptr) != 1 ||
        EVP_MAC_update(context, message, length) != 1 ||
        EVP_MAC_final(context, tag, &written, kPoly1305TagSize) != 1 || written != kPoly1305TagSize)
        std::abort();
    EVP_MAC_CTX_free(context);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Input shorter than a key is skipped; input of exactly 32 bytes is still tested, as a key
    // with an empty message.
    if (size < kPoly1305KeySize)
        return 0;
    const uint8_t* key = data;
    const uint8_t* message = data + kPoly1305KeySize;
    const size_t length = size - kPoly1305KeySize;
    uint8_t expected[kPoly1305TagSize];
    openssl_tag(expected, message, length, key);
    // OpenSSL's tag is computed once and is the reference for each form. Forms this CPU can't run
    // are passed over, as calling one could stop the process on an illegal instruction.
    for (const Poly1305Form& form : poly1305_forms()) {
        if (!form.runs)
            continue;
        uint8_t tag[kPoly1305TagSize];
        form.auth(tag, message, length, key);
        if (std::memcmp(tag, expected, sizeof tag) != 0)
            std::abort();
    }
    return 0;
}
