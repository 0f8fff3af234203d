// A TCP listening socket; accepts up to kMaxAcceptsPerEvent connections per readable event and
// hands each to onAccept. Out of descriptors or memory it pauses accepting for a moment instead
// of spinning on the connection it cannot take.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>

#include "eventloop/customepollhandler.h"

class EpollSocketListener : public CustomEpollHandler {
  public:
    // Room for a burst of connections while the loop is busy: with a handful, a flood of
    // connects makes every other client wait on SYN retries of a second and more.
    static constexpr int kBacklog = 64;
    static constexpr int kMaxAcceptsPerEvent = 16;
    static constexpr int kAcceptPauseMs = 1000;

    explicit EpollSocketListener(EPollThread* thread) : CustomEpollHandler(thread) {}
    void onEvent(const epoll_event& event) override;
    ~EpollSocketListener() override = default;

    // The descriptor is non-blocking, close-on-exec and registered nowhere; the override adopts
    // or closes it. The default closes it, so an unhandled connection is not leaked.
    virtual void onAccept(int descriptor, const sockaddr* address, socklen_t addressLength,
                          bool ipv6);
    // acceptFailures() counts the failures in a row, this one included.
    virtual void onAcceptFailed() {}

    // Closes a descriptor still listening first; false for an empty host, or when the pause timer
    // cannot be made.
    bool listen(const std::string& host, const std::string& port);
    // Stops listening at once, so that the port can be bound again before this handler goes.
    void closeListening();

    int descriptor() const { return descriptor_; }
    // The port actually bound (useful after listening on port "0"); 0 when not listening.
    uint16_t localPort() const;
    int acceptFailures() const { return acceptFailures_; }
    bool acceptPaused() const { return paused_; }
    const std::string& host() const { return host_; }
    const std::string& port() const { return port_; }

  private:
    bool failListen(int descriptor);
    bool makePauseTimer();
    void pauseAccepting();
    bool resumeAccepting();
    bool accept();

    int descriptor_ = -1;
    // Made with the first listen: once descriptors run out, none is left to make it then.
    int pauseTimer_ = -1;
    bool paused_ = false;
    int acceptFailures_ = 0;
    bool ipv6_ = false;
    std::string host_;
    std::string port_;
};
