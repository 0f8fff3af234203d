// Plain UDP data transport: each data packet is one datagram behind a 64-bit keyed packet hash
// (big-endian), made with the channel's send key block and checked with its receive key block.
#pragma once

#include "channel/abstractchanneldatatransport.h"
#include "channel/channelkeyblock.h"
#include "channel/datapacketheader.h"

class BondingChannelDataUDPClientSocket;

class BondingChannelDataClientUDPTransport : public AbstractChannelDataTransport {
  public:
    static constexpr size_t kHashBytes = 8;
    static constexpr size_t kHeadBytes = kHashBytes + DataPacketHeader::kSize;

    explicit BondingChannelDataClientUDPTransport(BondingChannel& owner);
    // The socket goes to the loop's deferred deletion: it may have events pending.
    ~BondingChannelDataClientUDPTransport() override;

    void connect(const std::string& interfaceName, ChannelHost& tunnel) override;
    bool sendRaw(const uint8_t* bytes, size_t length) override;
    bool sendDataPacket(uint16_t sequence, uint16_t flowIndex, uint32_t fragment,
                        const uint8_t* payload, size_t length) override;
    void close() override;
    void flush() override;
    bool hasQueued() const override;
    int onDataReceived(uint8_t* bytes, size_t length) override;
    void setSocketBuffers(int receiveSize, int sendSize) override;

    BondingChannelDataUDPClientSocket& socket() { return *socket_; }

  protected:
    // A packet whose check passed goes to the channel; 0 when the tunnel refused it.
    int deliver(const DataPacketHeader& header, const uint8_t* payload, size_t length);

    BondingChannelDataUDPClientSocket* socket_;
    ChannelKeyBlock& sendKeyBlock;
    ChannelKeyBlock& receiveKeyBlock;
};
