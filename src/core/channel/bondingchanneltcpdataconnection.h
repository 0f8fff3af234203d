// The TCP connection of a channel's TCP data transport: sends the upgrade request, reads the
// server's reply head and then cuts the byte stream into frames. Frames that arrive whole are
// delivered in place; only one split across reads is collected in the input buffer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "sockets/epollsocket.h"

class BondingChannelTCPDataTransport;

class BondingChannelTCPDataConnection : public EpollSocket {
  public:
    // Holds the largest frame, and the longest reply head we accept.
    static constexpr size_t kBufferBytes = 2000;

    BondingChannelTCPDataConnection(EPollThread* thread, BondingChannelTCPDataTransport& transport);

    void onClosed() override;
    void onData(const char* data, int length) override;
    void onConnectFailed() override;
    void onConnected() override;

    bool upgraded() const { return upgraded_; }
    // The transport goes away: no hook reaches it any more.
    void detach() { transport_ = nullptr; }

  private:
    void readReply(const uint8_t* bytes, size_t length);
    // False when the reply closed the connection.
    bool acceptReply(size_t headBytes);
    void readFrames(const uint8_t* bytes, size_t length);
    // Completes the frame held in the buffer from the new bytes; false when more are needed or
    // the connection closed.
    bool completeHeldFrame(const uint8_t*& bytes, size_t& length);
    // False when the connection closed meanwhile.
    bool deliver(const uint8_t* frame, size_t length);
    void refuseFrame(size_t frameBytes);

    std::array<uint8_t, kBufferBytes> buffer_;
    size_t held_ = 0;
    BondingChannelTCPDataTransport* transport_;
    bool upgraded_ = false;
};
