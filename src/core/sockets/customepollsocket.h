// A handler with one socket descriptor (-1 when it has none), a hook after closing it, and
// asynchronous connects: each runs on a connect thread of its own and reports back on the loop.
// The stream and the datagram socket share this; listeners and devices are plain handlers.
#pragma once

#include <memory>
#include <string>

#include "eventloop/customepollhandler.h"
#include "sockets/pendingconnect.h"

class CustomEpollSocket : public CustomEpollHandler {
  public:
    // A descriptor other than -1 is registered at once.
    CustomEpollSocket(EPollThread* thread, int descriptor);
    // May go while its connect runs: the outcome is dropped and a descriptor it brings closed,
    // so nothing waits on a loop that may already have ended.
    ~CustomEpollSocket() override;

    // Forgets the descriptor without closing it, to hand the open connection to another socket.
    void removeAllHandles() override;
    virtual void close();
    virtual void onClosed() {}
    // connectError() holds the ConnectError.
    virtual void onConnectFailed() {}
    // The new descriptor is registered.
    virtual void onConnected() {}

    // Adopts a connected descriptor; false when one is held or it cannot be registered (the
    // caller then still owns it).
    bool assignSocket(int descriptor);
    int descriptor() const { return descriptor_; }

    bool connecting() const { return pending_ != nullptr; }
    int connectError() const { return connectError_; }
    const std::string& host() const { return host_; }
    const std::string& port() const { return port_; }
    // Local interface to bind outgoing connections to; empty for none. Set before connect.
    void setInterfaceName(std::string name) { interfaceName_ = std::move(name); }
    const std::string& interfaceName() const { return interfaceName_; }

  protected:
    // Starts a connect thread for host and port (datagram sockets may hand it a duplicate of
    // their descriptor to connect). The outcome arrives as onConnected or onConnectFailed, or not
    // at all for a socket deleted meanwhile; false when no thread could be started.
    bool startConnect(PendingConnect::Kind kind, const std::string& host, const std::string& port,
                      int reuseDescriptor);
    // The address of the last connect, or of the last bind of a datagram socket.
    void setAddress(const std::string& host, const std::string& port);

    int descriptor_;

  private:
    void connectFinished(int descriptor, int error);
    // Takes the descriptor the connect produced (-1: the held one was connected in place) unless
    // the socket holds or lost one meanwhile; returns the final ConnectError.
    int adoptConnected(int descriptor, int error);

    std::shared_ptr<PendingConnect> pending_;
    std::string host_;
    std::string port_;
    int connectError_ = kConnectOk;
    std::string interfaceName_;
};
