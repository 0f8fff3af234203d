// One connection of the local control link. Requests are JSON texts ended by LF or CR (each a
// terminator on its own); every line gets its reply followed by LF, in order.
#pragma once

#include <cstdint>
#include <string>

#include "process/abstractconfighandler.h"
#include "sockets/epollsocket.h"

class LocalConfigServer;

class LocalConfigClient : public EpollSocket {
  public:
    // A peer may not grow the pending line beyond this.
    static constexpr size_t kMaxPendingLineBytes = size_t{1} << 20;

    LocalConfigClient(EPollThread* thread, const ConfigHandlerRegistry* handlers,
                      LocalConfigServer* server, int descriptor);
    ~LocalConfigClient() override;

    void onData(const char* data, int length) override;
    // Every close ends in the connection's deletion.
    void onClosed() override;

    uint32_t lastActivity() const { return lastActivity_; }

  private:
    void handleLine(const std::string& line);

    const ConfigHandlerRegistry* handlers_;
    LocalConfigServer* server_;
    std::string lineBuffer_;
    uint32_t lastActivity_;
    bool firstLine_ = true;
};
