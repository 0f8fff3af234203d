// Data packets over a plain TCP connection of the channel's own: an HTTP/1.1 upgrade request
// that names the reply token, then length-prefixed frames both ways, with no hash or tag.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "channel/abstractchanneldatatransport.h"

class BondingChannelTCPDataConnection;

class BondingChannelTCPDataTransport : public AbstractChannelDataTransport {
  public:
    // Frame head: the data packet header and a 16-bit payload length.
    static constexpr size_t kFrameHeadBytes = 10;
    static constexpr size_t kMaxFrameBytes = 2000;
    // Frames queued beyond what the kernel took. A peer that reads slowly makes the channel
    // refuse packets (they stay with their flows) instead of queueing seconds of latency.
    static constexpr size_t kMaxQueuedBytes = 65536;

    explicit BondingChannelTCPDataTransport(BondingChannel& owner);
    ~BondingChannelTCPDataTransport() override;

    void connect(const std::string& interfaceName, ChannelHost& tunnel) override;
    bool sendRaw(const uint8_t* bytes, size_t length) override;
    // False before the upgrade and while the write queue is full.
    bool sendDataPacket(uint16_t sequence, uint16_t flowIndex, uint32_t fragment,
                        const uint8_t* payload, size_t length) override;
    void close() override;
    void flush() override;
    // Frames have their own reader: nothing arrives here.
    int onDataReceived(uint8_t*, size_t) override { return 1; }
    void setSocketBuffers(int, int) override {}

    // One complete frame; 0 when the channel refused it.
    int processFrame(const uint8_t* frame, size_t length);
    void onUpgraded();
    // The connection closed by itself, from either side or after a protocol error.
    void onConnectionClosed();

    BondingChannelTCPDataConnection& connection() { return *connection_; }

  private:
    BondingChannelTCPDataConnection* connection_;  // released by deleteLater
    // The channel itself is closing us: it needs no word back.
    bool closing_ = false;
    // "write queue full" was logged since the queue last took a frame.
    bool queueFullLogged_ = false;
};
