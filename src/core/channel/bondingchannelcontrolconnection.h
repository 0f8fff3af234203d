// The TLS control connection of a channel: it takes over the channel handshake's connection and
// then carries the tunnel control packets in both directions. One object serves every
// connection of its channel.
#pragma once

#include <cstdint>

#include "sockets/epollsslsocket.h"

class BondingChannel;

class BondingChannelControlConnection : public EpollSSLSocket {
  public:
    // Built without descriptor, context or TLS object on the tunnel's event-loop thread.
    explicit BondingChannelControlConnection(BondingChannel& owner);

    // Buffers one whole control packet or refuses it (false) when there is no connection, a TLS
    // write waits to be repeated or the buffer lacks room. No bytes: writes the buffer out.
    bool sendControlPacket(const uint8_t* bytes, int length, bool flush);
    void closeIfOpen();
    // The channel is going away: the connection, which may outlive it until the loop deletes
    // it, no longer calls into it.
    void detach() { detached_ = true; }

    // What a read asks for (the server's shutdown notice closes connections) runs after the
    // socket's own handling, never inside a read callback. A flush may read too.
    void onEvent(const epoll_event& event) override;
    void onWritable() override;
    void onData(const char* data, int length) override;
    void onClosed() override;

    BondingChannel& channel;

  private:
    bool detached_ = false;
};
