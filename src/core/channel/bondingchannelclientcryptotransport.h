// Encrypted UDP data transport: the plain UDP transport's socket and token exchange, with each
// datagram tagged by Poly1305 over the plaintext and encrypted with ChaCha20 behind its clear
// sequence number.
#pragma once

#include <memory>

#include "channel/bondingchanneldataclientudptransport.h"
#include "channel/channelcipherstate.h"

class BondingChannelClientCryptoTransport : public BondingChannelDataClientUDPTransport {
  public:
    static constexpr size_t kTagBytes = 16;
    static constexpr size_t kHeadBytes = kTagBytes + DataPacketHeader::kSize;

    BondingChannelClientCryptoTransport(BondingChannel& owner,
                                        std::unique_ptr<ChannelCipherState> cipher);

    // Makes the keys first; without its contexts the transport does not connect.
    void connect(const std::string& interfaceName, ChannelHost& tunnel) override;
    bool sendDataPacket(uint16_t sequence, uint16_t flowIndex, uint32_t fragment,
                        const uint8_t* payload, size_t length) override;
    int onDataReceived(uint8_t* bytes, size_t length) override;

    ChannelCipherState& cipher() { return *cipher_; }

  private:
    std::unique_ptr<ChannelCipherState> cipher_;
};
