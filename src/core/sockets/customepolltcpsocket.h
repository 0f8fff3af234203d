// An abstract stream socket: connects asynchronously through a connect thread and reads in
// pieces of at most 64 KiB. Hooks run on the owning event-loop thread.
#pragma once

#include <string>

#include "sockets/customepollsocket.h"

class CustomEpollTCPSocket : public CustomEpollSocket {
  public:
    static constexpr int kReceiveBufferBytes = 65536;
    // Reads per readiness event (1 MiB) unless edge-triggered: a peer that sends faster than we
    // handle its bytes must not hold the loop; the level-triggered event comes again next pass.
    static constexpr int kMaxReadsPerEvent = 16;

    CustomEpollTCPSocket(EPollThread* thread, int descriptor);

    // After a move to another thread: registers the descriptor there and flushes.
    void attachHandles() override;
    void onEvent(const epoll_event& event) override;

    virtual void onWritable() {}
    virtual void onData(const char* data, int length) = 0;

    // False, silently, while connecting or holding a descriptor; the outcome arrives as
    // onConnected or onConnectFailed, or not at all for a socket deleted meanwhile.
    bool connect(const std::string& host, const std::string& port);

  private:
    // Until the socket would block, closes, reading is paused or the event's share is read (with
    // a hang-up or error: until it closes).
    void receive(bool hangUp);
};
