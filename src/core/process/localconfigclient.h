// One connection of the local control link. Requests are JSON texts ended by LF or CR (each a
// terminator on its own); every line gets its reply followed by LF, in order. One event of the
// loop takes a bounded share of a connection's input, and a peer that does not read its replies
// is not read either, so no client can hold the loop or grow our memory.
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
    // No line is answered while more replies than this wait to be sent.
    static constexpr size_t kMaxUnsentReplyBytes = size_t{64} << 10;
    // What one event takes from the connection before the loop goes round.
    static constexpr int kMaxLinesPerEvent = 64;
    static constexpr size_t kMaxBytesPerEvent = kReceiveBufferBytes;

    LocalConfigClient(EPollThread* thread, const ConfigHandlerRegistry* handlers,
                      LocalConfigServer* server, int descriptor);
    ~LocalConfigClient() override;

    void onEvent(const epoll_event& event) override;
    void onData(const char* data, int length) override;
    // Every close ends in the connection's deletion.
    void onClosed() override;

    uint32_t lastActivity() const { return lastActivity_; }

  private:
    // Answers waiting lines within this event's budget and while the replies fit.
    void serveLines();
    void handleLine(const std::string& line);
    void updateInterest();

    const ConfigHandlerRegistry* handlers_;
    LocalConfigServer* server_;
    std::string lineBuffer_;
    uint32_t lastActivity_;
    bool firstLine_ = true;
    // This event's budget.
    int linesLeft_ = kMaxLinesPerEvent;
    size_t bytesLeft_ = kMaxBytesPerEvent;
};
