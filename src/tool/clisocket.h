// The utility's connection to the bonding client; every event is handed to the owning thread.
#pragma once

#include "sockets/epollsocket.h"

class MainToolThread;

class CLISocket : public EpollSocket {
  public:
    explicit CLISocket(MainToolThread* thread);

    void onConnected() override;
    void onConnectFailed() override;
    void onData(const char* data, int length) override;
    void onClosed() override;

    bool connectFailed() const { return connectFailed_; }

  private:
    MainToolThread* thread_;
    bool connectFailed_ = false;
};
