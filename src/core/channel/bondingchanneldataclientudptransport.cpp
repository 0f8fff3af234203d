/*
 * Frames each data packet as hash, header and payload in one datagram and checks the same layout
 * on arrival. Sending writes straight into a slot of the socket's queue. Receiving sets the packet
 * counter in the receive key block, compares the hash and only then lets the channel see the
 * packet. The key blocks are references to the channel's own, so keys derived there later are used
 * here without being handed over.
 */
#include "channel/bondingchanneldataclientudptransport.h"

#include <cstring>

#include "base/byteorder.h"
#include "base/log.h"
#include "channel/bondingchannel.h"
#include "channel/bondingchanneldataudpclientsocket.h"

namespace {

// Gives 0 when the option cannot be read. Linux reports twice the size that was set, because it
// counts its own bookkeeping, so the logged values can be double the requested ones.
int buffer_size(int descriptor, int option) {
    int size = 0;
    socklen_t length = sizeof size;
    getsockopt(descriptor, SOL_SOCKET, option, &size, &length);
    return size;
}

}  // namespace

BondingChannelDataClientUDPTransport::BondingChannelDataClientUDPTransport(BondingChannel& owner)
    : AbstractChannelDataTransport(owner),
      socket_(new BondingChannelDataUDPClientSocket(owner.tunnel->eventThread(), *this)),
      sendKeyBlock(owner.sendKeyBlock),
      receiveKeyBlock(owner.receiveKeyBlock) {}

BondingChannelDataClientUDPTransport::~BondingChannelDataClientUDPTransport() {
    socket_->close();
    socket_->deleteLater();
}

void BondingChannelDataClientUDPTransport::connect(const std::string& interfaceName,
                                                   ChannelHost& tunnel) {
    socket_->setInterfaceName(interfaceName);
    socket_->connect(tunnel.udpHost, tunnel.udpPort);
}

bool BondingChannelDataClientUDPTransport::sendRaw(const uint8_t* bytes, size_t length) {
    return socket_->sendRaw(bytes, length);
}

bool BondingChannelDataClientUDPTransport::sendDataPacket(uint16_t sequence, uint16_t flowIndex,
                                                          uint32_t fragment, const uint8_t* payload,
                                                          size_t length) {
    // Checked before a slot is asked for, since the copy below has no bound of its own.
    if (length > kUdpMaxPayload) {
        LOG(logging::kInfo, "packet buffer too small!");
        return false;
    }
    // Framed in place in the send slot: no copy of the finished datagram.
    uint8_t* datagram = socket_->nextSendSlot();
    if (datagram == nullptr)
        return false;
    DataPacketHeader{sequence, flowIndex, fragment}.write(datagram + kHashBytes);
    if (length > 0)
        std::memcpy(datagram + kHeadBytes, payload, length);
    // The hash covers header and payload but not its own 8 bytes, so both must be in place before
    // it is computed. The receiver hashes the same range, from kHashBytes to the end.
    const uint64_t hash =
        channel.hashFunction(datagram + kHashBytes, DataPacketHeader::kSize + length,
                             sendKeyBlock.bytes, ChannelKeyBlock::kHashKeyLength);
    store_be64(datagram, hash);
    return socket_->commitSendSlot(kHeadBytes + length);
}

void BondingChannelDataClientUDPTransport::close() {
    socket_->close();
}

void BondingChannelDataClientUDPTransport::flush() {
    socket_->flushSendQueue();
}

bool BondingChannelDataClientUDPTransport::hasQueued() const {
    return socket_->queued() > 0;
}

int BondingChannelDataClientUDPTransport::onDataReceived(uint8_t* bytes, size_t length) {
    // A datagram too short for hash and header is dropped here, which also keeps the reads and the
    // length subtractions below in range. Dropped datagrams give 1; 0 comes only from deliver.
    if (length < kHeadBytes)
        return 1;
    const DataPacketHeader header = DataPacketHeader::read(bytes + kHashBytes);
    // The header carries just 16 bits of the counter, so the full value is rebuilt with the help
    // of the channel's receive counter. It goes into the key block before the hash below reads
    // that block.
    receiveKeyBlock.setPacketCounter(
        rebuild_packet_counter(header.sequence, channel.receiveCounter));
    const uint64_t hash =
        channel.hashFunction(bytes + kHashBytes, length - kHashBytes, receiveKeyBlock.bytes,
                             ChannelKeyBlock::kHashKeyLength);
    // A forged or damaged datagram changes nothing, not even a stalled channel's state.
    if (hash != load_be64(bytes))
        return 1;
    return deliver(header, bytes + kHeadBytes, length - kHeadBytes);
}

int BondingChannelDataClientUDPTransport::deliver(const DataPacketHeader& header,
                                                  const uint8_t* payload, size_t length) {
    // The channel logs a refused packet, advances its receive counter and queues the
    // acknowledgement.
    return channel.onDataPacket(header.sequence, header.flowIndex, header.fragment, payload, length)
               ? 1
               : 0;
}

void BondingChannelDataClientUDPTransport::setSocketBuffers(int receiveSize, int sendSize) {
    const int descriptor = socket_->descriptor();
    // A size of zero or less leaves that direction as it is: 0 and 65536 change only the send
    // buffer. Without an open socket nothing is done.
    if (descriptor == -1 || (receiveSize <= 0 && sendSize <= 0))
        return;
    const int oldReceive = buffer_size(descriptor, SO_RCVBUF);
    const int oldSend = buffer_size(descriptor, SO_SNDBUF);
    // The FORCE options may exceed the system's rmem_max and wmem_max but need CAP_NET_ADMIN. The
    // log line reads the sizes back, so it shows what is in effect and not what was asked for.
    if (receiveSize > 0)
        setsockopt(descriptor, SOL_SOCKET, SO_RCVBUFFORCE, &receiveSize, sizeof receiveSize);
    if (sendSize > 0)
        setsockopt(descriptor, SOL_SOCKET, SO_SNDBUFFORCE, &sendSize, sizeof sendSize);
    LOG(logging::kInfo, "{} UDP Socket Buffer Resize: {}/{}, was {}/{}", channel.displayName(true),
        buffer_size(descriptor, SO_RCVBUF), buffer_size(descriptor, SO_SNDBUF), oldReceive,
        oldSend);
}
