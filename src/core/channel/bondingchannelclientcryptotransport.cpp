/*
 * Carries the channel's data packets as sealed datagrams over the socket inherited from the plain
 * UDP transport. Sending builds tag space, header and payload in the socket's send slot, seals
 * them there and commits the slot. Receiving rebuilds the packet counter, opens the datagram in
 * place and ends in the base class's deliver. Both directions need the cipher state that connect
 * sets up first.
 */
#include "channel/bondingchannelclientcryptotransport.h"

#include <cstring>

#include "base/log.h"
#include "channel/bondingchannel.h"
#include "channel/bondingchanneldataudpclientsocket.h"

BondingChannelClientCryptoTransport::BondingChannelClientCryptoTransport(
    BondingChannel& owner, std::unique_ptr<ChannelCipherState> cipher)
    : BondingChannelDataClientUDPTransport(owner), cipher_(std::move(cipher)) {}

void BondingChannelClientCryptoTransport::connect(const std::string& interfaceName,
                                                  ChannelHost& tunnel) {
    if (!cipher_->setup())
        return;
    BondingChannelDataClientUDPTransport::connect(interfaceName, tunnel);
}

bool BondingChannelClientCryptoTransport::sendDataPacket(uint16_t sequence, uint16_t flowIndex,
                                                         uint32_t fragment, const uint8_t* payload,
                                                         size_t length) {
    if (length > kEncryptedUdpMaxPayload) {
        LOG(logging::kInfo, "packet buffer too small!");
        return false;
    }
    uint8_t* datagram = socket_->nextSendSlot();
    if (datagram == nullptr)
        return false;
    DataPacketHeader{sequence, flowIndex, fragment}.write(datagram + kTagBytes);
    if (length > 0)
        std::memcpy(datagram + kHeadBytes, payload, length);
    // The order matters: a slot is committed only after seal succeeded, so a failed seal sends
    // nothing and does not reach the sent call below.
    if (!cipher_->seal(datagram, kHeadBytes + length) ||
        !socket_->commitSendSlot(kHeadBytes + length))
        return false;
    cipher_->sent(sendKeyBlock.packetCounter());
    return true;
}

int BondingChannelClientCryptoTransport::onDataReceived(uint8_t* bytes, size_t length) {
    if (length < kHeadBytes)
        return 1;
    // Only the sequence is read ahead of open; bytes 0x01 0x02 give 258. The other header fields
    // are read once open has accepted the datagram.
    const auto sequence = uint16_t(bytes[kTagBytes] << 8 | bytes[kTagBytes + 1]);
    receiveKeyBlock.setPacketCounter(rebuild_packet_counter(sequence, channel.receiveCounter));
    if (!cipher_->open(bytes, length))
        return 1;
    return deliver(DataPacketHeader::read(bytes + kTagBytes), bytes + kHeadBytes,
                   length - kHeadBytes);
}
