// The client end of a channel's UDP data path: sends the handshake token once connected, waits
// for the reply token while the channel is in its handshake, then hands every datagram to the
// transport's check.
#pragma once

#include "channel/bondingchanneludpsocket.h"

class BondingChannelDataClientUDPTransport;

class BondingChannelDataUDPClientSocket : public BondingChannelUDPSocket {
  public:
    static constexpr size_t kReplyTokenBytes = 32;

    BondingChannelDataUDPClientSocket(EPollThread* thread,
                                      BondingChannelDataClientUDPTransport& transport);

    void onConnected() override;
    int onPacket(const sockaddr* source, socklen_t sourceLength, uint8_t* bytes,
                 size_t length) override;

  private:
    void onHandshakeReply(const uint8_t* bytes, size_t length);

    BondingChannelDataClientUDPTransport& transport_;
    bool lengthLogged_ = false;
};
