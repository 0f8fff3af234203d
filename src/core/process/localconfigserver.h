// The local control link's listener on 127.0.0.1: each accepted connection becomes a
// LocalConfigClient that answers JSON request lines through the handler registry.
#pragma once

#include <cstdint>
#include <vector>

#include "process/abstractconfighandler.h"
#include "sockets/epollsocketlistener.h"

class LocalConfigClient;

class LocalConfigServer : public EpollSocketListener {
  public:
    static constexpr const char* kHost = "127.0.0.1";
    static constexpr uint32_t kIdleLimitMs = 30000;

    // Listens at once; a failure is only logged and leaves the loop without a control link.
    LocalConfigServer(EPollThread* thread, const ConfigHandlerRegistry* handlers, uint16_t port);
    // Deletes the open connections. Not while its thread dispatches events.
    ~LocalConfigServer() override;

    void onAccept(int descriptor, const sockaddr* address, socklen_t addressLength,
                  bool ipv6) override;
    // Closes and deletes connections that received nothing for more than kIdleLimitMs. Between
    // passes of the loop.
    void closeIdleClients();

    const std::vector<LocalConfigClient*>& clients() const { return clients_; }

  private:
    friend class LocalConfigClient;
    void removeClient(LocalConfigClient* client);

    const ConfigHandlerRegistry* handlers_;
    std::vector<LocalConfigClient*> clients_;
};
