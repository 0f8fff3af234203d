// An abstract stream socket: connects asynchronously through a connect thread and reads in
// pieces of at most 64 KiB. Hooks run on the owning event-loop thread.
#pragma once

#include <memory>
#include <string>

#include "sockets/customepollsocket.h"
#include "sockets/pendingconnect.h"

class CustomEpollTCPSocket : public CustomEpollSocket {
  public:
    static constexpr int kReceiveBufferBytes = 65536;

    CustomEpollTCPSocket(EPollThread* thread, int descriptor);
    ~CustomEpollTCPSocket() override;

    // Not while a connect is running.
    bool canDelete() override;
    // After a move to another thread: registers the descriptor there and flushes.
    void attachHandles() override;
    void onEvent(const epoll_event& event) override;

    virtual void onWritable() {}
    virtual void onData(const char* data, int length) = 0;
    // connectError() holds the ConnectError.
    virtual void onConnectFailed() {}
    // The new descriptor is registered.
    virtual void onConnected() {}

    // False, silently, while connecting or holding a descriptor; the outcome arrives as
    // onConnected or onConnectFailed, or not at all for a socket deleted meanwhile.
    bool connect(const std::string& host, const std::string& port);
    bool connecting() const { return pending_ != nullptr; }
    int connectError() const { return connectError_; }
    const std::string& host() const { return host_; }
    const std::string& port() const { return port_; }
    // Local interface to bind outgoing connections to; empty for none. Set before connect.
    void setInterfaceName(std::string name) { interfaceName_ = std::move(name); }
    const std::string& interfaceName() const { return interfaceName_; }

  private:
    // Until the socket would block, closes or reading is paused (with a hang-up or error: until
    // it closes).
    void receive(bool hangUp);
    void connectFinished(int descriptor, int error);

    std::shared_ptr<PendingConnect> pending_;
    std::string host_;
    std::string port_;
    int connectError_ = kConnectOk;
    std::string interfaceName_;
};
