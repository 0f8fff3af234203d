// A UDP socket: connects asynchronously like the stream sockets, or listens on a local address.
#pragma once

#include <sys/socket.h>

#include <memory>
#include <string>

#include "sockets/customepollsocket.h"
#include "sockets/pendingconnect.h"

class EpollUDPSocket : public CustomEpollSocket {
  public:
    static constexpr int kReceiveBufferBytes = 65536;

    EpollUDPSocket(EPollThread* thread, int descriptor);
    // Not while a connect is running.
    bool canDelete() override;
    void onEvent(const epoll_event& event) override;
    ~EpollUDPSocket() override;

    // connectError() holds the ConnectError (kConnectFailed also for the interface binding).
    virtual void onConnectFailed() {}
    virtual void onConnected() {}
    // One datagram, possibly empty.
    virtual void onDatagram(const char* data, int length, const sockaddr* sender,
                            socklen_t senderLength) {
        (void)data, (void)length, (void)sender, (void)senderLength;
    }

    // A descriptor already held is connected instead of a new one.
    bool connect(const std::string& host, const std::string& port);
    // Binds a new socket; false while holding a descriptor or connecting.
    bool listen(const std::string& host, const std::string& port);

    bool connecting() const { return pending_ != nullptr; }
    int connectError() const { return connectError_; }
    const std::string& host() const { return host_; }
    const std::string& port() const { return port_; }
    void setInterfaceName(std::string name) { interfaceName_ = std::move(name); }
    const std::string& interfaceName() const { return interfaceName_; }

  private:
    void connectFinished(int descriptor, int error);

    std::shared_ptr<PendingConnect> pending_;
    std::string host_;
    std::string port_;
    int connectError_ = kConnectOk;
    std::string interfaceName_;
};
