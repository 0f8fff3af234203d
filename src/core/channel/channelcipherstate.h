// The ChaCha20 contexts of an encrypted channel, one per direction, with keys made once from the
// session texts. Each packet's vector and one-time Poly1305 key are its direction's key block.
#pragma once

#include <cstddef>
#include <cstdint>

class BondingChannel;
class ChannelHost;
typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

class ChannelCipherState {
  public:
    ChannelCipherState(ChannelHost& tunnel, BondingChannel& channel);
    ~ChannelCipherState();
    ChannelCipherState(const ChannelCipherState&) = delete;
    ChannelCipherState& operator=(const ChannelCipherState&) = delete;

    // Derives both keys and makes both contexts, once; false (logged) when a context cannot be
    // made or the channel has no packet hash, and then the state stays unusable.
    bool setup();
    bool ready() const { return send_ != nullptr; }
    // Tags and encrypts the datagram in place (tag at 0, sequence at 16 in the clear, the rest
    // from 18 encrypted) under the send key block's counter; false when it cannot, or when that
    // counter would repeat one already sent under these keys.
    bool seal(uint8_t* datagram, size_t length);
    // The datagram under `counter` left the host; its counter may not be used again.
    void sent(uint64_t counter) { nextSendCounter_ = counter + 1; }
    // Decrypts in place and checks the tag under the receive key block as it stands.
    bool open(uint8_t* datagram, size_t length);

  private:
    bool crypt(EVP_CIPHER_CTX* context, const uint8_t* vector, uint8_t* bytes, size_t length);
    void release();

    EVP_CIPHER_CTX* receive_ = nullptr;
    EVP_CIPHER_CTX* send_ = nullptr;
    ChannelHost& tunnel_;
    BondingChannel& channel_;
    uint64_t nextSendCounter_ = 0;
    bool repeatLogged_ = false;
};
