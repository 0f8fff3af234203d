// The web interface's listening socket: every accepted connection becomes a WebInterfaceClient
// on the web interface thread, within the thread's limit of connections.
#pragma once

#include "sockets/epollsocketlistener.h"

class WebInterfaceThread;

class WebInterfaceListener : public EpollSocketListener {
  public:
    explicit WebInterfaceListener(WebInterfaceThread* thread);
    void onAccept(int descriptor, const sockaddr* address, socklen_t addressLength,
                  bool ipv6) override;

  private:
    WebInterfaceThread* webThread_;
};
