// A UDP socket: connects asynchronously like the stream sockets, or listens on a local address.
#pragma once

#include <sys/socket.h>

#include <string>

#include "sockets/customepollsocket.h"

class EpollUDPSocket : public CustomEpollSocket {
  public:
    static constexpr int kReceiveBufferBytes = 65536;

    EpollUDPSocket(EPollThread* thread, int descriptor);
    void onEvent(const epoll_event& event) override;

    // One datagram, possibly empty.
    virtual void onDatagram(const char* data, int length, const sockaddr* sender,
                            socklen_t senderLength) {
        (void)data, (void)length, (void)sender, (void)senderLength;
    }

    // A descriptor already held is connected instead of a new one. A failed interface binding
    // is reported as kConnectFailed.
    bool connect(const std::string& host, const std::string& port);
    // Binds a new socket; false while holding a descriptor or connecting.
    bool listen(const std::string& host, const std::string& port);
};
