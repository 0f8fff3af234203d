/*
 * Signs and verifies EEPROM data through OpenSSL's EVP digest interface. Both directions load a
 * key from a PEM file, then run init, update and final on a fresh context with SHA-256 and the
 * default padding, which must stay the same on both sides. Files, keys and contexts sit in owning
 * pointers, so the early returns release them.
 */
#include "signature.h"

#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

constexpr int kKeyBits = 2048;
constexpr size_t kSignPieceBytes = 256;

using FilePtr = std::unique_ptr<FILE, decltype(&fclose)>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using DigestPtr = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// Takes the oldest entry off the thread's OpenSSL error queue. Entries left by an earlier call
// would be reported first, so code that tolerates a failure has to clear the queue.
std::string openssl_error() {
    char text[256];
    ERR_error_string_n(ERR_get_error(), text, sizeof(text));
    return text;
}

// A certificate's key first, else an SPKI or PKCS #1 RSA public key.
PkeyPtr read_public_key(FILE* file) {
    if (X509* certificate = PEM_read_X509(file, nullptr, nullptr, nullptr)) {
        // X509_get_pubkey() returns a reference of its own, so the key outlives the certificate
        // freed next.
        PkeyPtr key(X509_get_pubkey(certificate), EVP_PKEY_free);
        X509_free(certificate);
        return key;
    }
    // The failed certificate attempt has left errors in the queue and moved the file position.
    // Without these two calls the decoder would start past the key, and a later message would
    // describe the wrong attempt.
    ERR_clear_error();
    rewind(file);
    EVP_PKEY* key = nullptr;
    OSSL_DECODER_CTX* decoder = OSSL_DECODER_CTX_new_for_pkey(
        &key, "PEM", nullptr, "RSA", EVP_PKEY_PUBLIC_KEY, nullptr, nullptr);
    // If no decoder could be created, key is still null and the caller sees an empty pointer, as
    // after a failed decode.
    if (decoder != nullptr && !OSSL_DECODER_from_fp(decoder, file)) {
        EVP_PKEY_free(key);
        key = nullptr;
    }
    OSSL_DECODER_CTX_free(decoder);
    return PkeyPtr(key, EVP_PKEY_free);
}

}  // namespace

std::optional<std::string> sign_data(const std::string& keyPath, const std::string& data) {
    FilePtr file(fopen(keyPath.c_str(), "r"), fclose);
    if (!file) {
        fprintf(stderr, "Failed to open private key '%s' for singing: %s\n", keyPath.c_str(),
                strerror(errno));
        return std::nullopt;
    }
    PkeyPtr key(PEM_read_PrivateKey(file.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
    if (!key) {
        fprintf(stderr, "Failed to read private key: %s\n", openssl_error().c_str());
        return std::nullopt;
    }
    // Page 3 holds exactly one 2048-bit signature.
    if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA ||
        EVP_PKEY_get_bits(key.get()) != kKeyBits) {
        fprintf(stderr, "Signing key is not RSA-%d: %s (%d bits)\n", kKeyBits, keyPath.c_str(),
                EVP_PKEY_get_bits(key.get()));
        return std::nullopt;
    }
    DigestPtr context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!context) {
        fprintf(stderr, "Failed to assing EVP\n");
        return std::nullopt;
    }
    if (EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) {
        fprintf(stderr, "SignInit failed\n");
        return std::nullopt;
    }
    // Feeding the data in pieces gives the same digest as a single update: 600 bytes go in as 256,
    // 256 and 88. Empty data skips the loop and gets the signature of an empty message.
    for (size_t at = 0; at < data.size(); at += kSignPieceBytes) {
        const size_t piece = std::min(kSignPieceBytes, data.size() - at);
        if (EVP_DigestSignUpdate(context.get(), data.data() + at, piece) != 1) {
            fprintf(stderr, "SignUpdate failed\n");
            return std::nullopt;
        }
    }
    std::string signature(kSignatureBytes, '\0');
    // Goes in as the buffer's capacity and comes back as the number of bytes written, which is why
    // it is compared again after the final call.
    size_t length = signature.size();
    if (EVP_DigestSignFinal(context.get(), reinterpret_cast<unsigned char*>(signature.data()),
                            &length) != 1 ||
        length != kSignatureBytes) {
        fprintf(stderr, "SigFinal failed\n");
        return std::nullopt;
    }
    return signature;
}

bool verify_data(const std::string& keyPath, const std::string& data,
                 const std::string& signature) {
    FilePtr file(fopen(keyPath.c_str(), "r"), fclose);
    if (!file) {
        fprintf(stderr, "Failed to open public key '%s' for verification: %s\n", keyPath.c_str(),
                strerror(errno));
        return false;
    }
    PkeyPtr key = read_public_key(file.get());
    if (!key) {
        fprintf(stderr, "Failed to read public key '%s': %s\n", keyPath.c_str(),
                openssl_error().c_str());
        return false;
    }
    DigestPtr context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!context ||
        EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) {
        fprintf(stderr, "VerifyInit failed\n");
        return false;
    }
    if (EVP_DigestVerifyUpdate(context.get(), data.data(), data.size()) != 1) {
        fprintf(stderr, "VerifyUpdate failed\n");
        return false;
    }
    // 0 is a wrong signature, below 0 an error: only 1 passes.
    const int result = EVP_DigestVerifyFinal(
        context.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size());
    if (result < 0)
        fprintf(stderr, "VerifFinal failed: %s\n", openssl_error().c_str());
    // A rejected signature can leave entries in the queue too, and they would surface in the next
    // openssl_error().
    ERR_clear_error();
    return result == 1;
}
