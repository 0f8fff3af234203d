#include "channel/channelcipherstate.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <string>

#include "base/log.h"
#include "channel/bondingchannel.h"
#include "channel/poly1305.h"

namespace {

constexpr size_t kKeyBytes = 32;
constexpr size_t kKeyBlockWordBytes = 8;  // the session word that ends the key material
constexpr size_t kTagBytes = kPoly1305TagSize;
constexpr size_t kClearBytes = kTagBytes + 2;  // tag and sequence number stay readable
constexpr int kDecrypt = 0;                    // for a stream cipher the same as encrypting
constexpr int kKeepMode = -1;

std::string openssl_reason() {
    const unsigned long code = ERR_get_error();
    if (code == 0)
        return "no OpenSSL error";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

// SHA-256 of the session text, the channel session text and the block's session word.
void derive_key(uint8_t key[kKeyBytes], const std::string& session,
                const std::string& channelSession, const ChannelKeyBlock& block) {
    const std::string texts = session + channelSession;
    sha256_two_parts(key, reinterpret_cast<const uint8_t*>(texts.data()), texts.size(),
                     block.bytes + ChannelKeyBlock::kSessionWordOffset, kKeyBlockWordBytes);
}

EVP_CIPHER_CTX* make_context(const uint8_t key[kKeyBytes]) {
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    if (context != nullptr &&
        EVP_CipherInit_ex(context, EVP_chacha20(), nullptr, key, nullptr, kDecrypt) == 1)
        return context;
    EVP_CIPHER_CTX_free(context);
    return nullptr;
}

}  // namespace

ChannelCipherState::ChannelCipherState(ChannelHost& tunnel, BondingChannel& channel)
    : tunnel_(tunnel), channel_(channel) {}

ChannelCipherState::~ChannelCipherState() {
    release();
}

void ChannelCipherState::release() {
    // Freeing resets the contexts, which clears the keys they hold.
    EVP_CIPHER_CTX_free(send_);
    EVP_CIPHER_CTX_free(receive_);
    send_ = receive_ = nullptr;
}

bool ChannelCipherState::setup() {
    if (send_ != nullptr)
        return true;
    // Without a hash the key blocks hold only the counter, which travels in the clear: anyone
    // could compute the one-time MAC key and forge tags.
    if (channel_.hashFunction == packet_hash_none) {
        LOG(logging::kError,
            "{} refuses encryption with packet hash mode 3: its tags would be forgeable",
            channel_.displayName(true));
        return false;
    }
    uint8_t sendKey[kKeyBytes];
    uint8_t receiveKey[kKeyBytes];
    derive_key(sendKey, tunnel_.localSession, channel_.localChannelSession, channel_.sendKeyBlock);
    derive_key(receiveKey, tunnel_.remoteSession, channel_.remoteChannelSession,
               channel_.receiveKeyBlock);
    LOG(logging::kInfo, "{} using encryption", channel_.displayName(true));
    send_ = make_context(sendKey);
    receive_ = make_context(receiveKey);
    OPENSSL_cleanse(sendKey, sizeof sendKey);
    OPENSSL_cleanse(receiveKey, sizeof receiveKey);
    if (send_ == nullptr || receive_ == nullptr) {
        LOG(logging::kError, "{} could not set up the ChaCha20 contexts: {}",
            channel_.displayName(true), openssl_reason());
        release();
        return false;
    }
    return true;
}

// Per packet only the vector changes: the context keeps its cipher and key and takes the new
// vector alone, which restarts the key stream. A stream cipher hands back every byte from the
// update, so there is nothing to finish.
bool ChannelCipherState::crypt(EVP_CIPHER_CTX* context, const uint8_t* vector, uint8_t* bytes,
                               size_t length) {
    int written = 0;
    if (EVP_CipherInit_ex(context, nullptr, nullptr, nullptr, vector, kKeepMode) == 1 &&
        EVP_CipherUpdate(context, bytes, &written, bytes, int(length)) == 1 &&
        size_t(written) == length)
        return true;
    LOG(logging::kError, "{} ChaCha20 failed on {} bytes: {}", channel_.displayName(true), length,
        openssl_reason());
    return false;
}

bool ChannelCipherState::seal(uint8_t* datagram, size_t length) {
    if (send_ == nullptr || length < kClearBytes)
        return false;
    const ChannelKeyBlock& block = channel_.sendKeyBlock;
    const uint64_t counter = block.packetCounter();
    // The same key and counter twice would give the same key stream for two plaintexts.
    if (counter < nextSendCounter_) {
        if (!repeatLogged_)
            LOG(logging::kError, "{} send counter {} is behind {} under the same keys, not sending",
                channel_.displayName(true), counter, nextSendCounter_);
        repeatLogged_ = true;
        return false;
    }
    poly1305_auth(datagram, datagram + kTagBytes, length - kTagBytes, block.bytes);
    return crypt(send_, block.bytes, datagram + kClearBytes, length - kClearBytes);
}

bool ChannelCipherState::open(uint8_t* datagram, size_t length) {
    if (receive_ == nullptr || length < kClearBytes)
        return false;
    const ChannelKeyBlock& block = channel_.receiveKeyBlock;
    if (!crypt(receive_, block.bytes, datagram + kClearBytes, length - kClearBytes))
        return false;
    uint8_t tag[kTagBytes];
    poly1305_auth(tag, datagram + kTagBytes, length - kTagBytes, block.bytes);
    return poly1305_verify(tag, datagram);
}
