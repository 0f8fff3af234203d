// One outgoing connect, run on a short-lived detached thread so that resolving and connecting
// never block an event loop. The record is shared by the socket that asked and by that thread, so
// either may end first: a socket that goes away only cancels the outcome, and the thread never
// touches the socket or its event-loop thread, only the loop's callback queue.
#pragma once

#include <netdb.h>

#include <functional>
#include <memory>
#include <string>

#include "eventloop/epollcallback.h"

class EPollThread;

// Connect outcomes, as the sockets report them.
enum ConnectError {
    kConnectOk = 0,
    kConnectResolveFailed = 1,
    kConnectSocketFailed = 2,
    kConnectFailed = 3,           // refused, unreachable or not complete within the time-out
    kConnectInterfaceFailed = 4,  // stream sockets; datagram sockets report kConnectFailed
};

// The list getaddrinfo made, freed with the object.
struct AddressList {
    AddressList() = default;
    AddressList(const AddressList&) = delete;
    AddressList& operator=(const AddressList&) = delete;
    ~AddressList();
    addrinfo* head = nullptr;
};

// The addresses of host and port for a socket type (SOCK_STREAM, SOCK_DGRAM); false for none.
bool resolve_address(const std::string& host, const std::string& port, int socketType,
                     AddressList& list);

// SO_BINDTODEVICE with at most the first 16 bytes of the name.
bool bind_to_interface(int descriptor, const std::string& interfaceName);

class PendingConnect {
  public:
    enum class Kind { Stream, Datagram };

    struct Request {
        Kind kind;
        std::string host;
        std::string port;
        std::string interfaceName;
        // Datagram only: a duplicate of the socket's own descriptor, connected in its place and
        // closed by the connect thread; -1 to create a new socket.
        int reuseDescriptor = -1;
    };

    // Runs on the loop with the new descriptor (-1 when none was made) and a ConnectError.
    using Done = std::function<void(int descriptor, int error)>;

    // Null when no thread could be started.
    static std::shared_ptr<PendingConnect> start(EPollThread& thread, Request request, Done done);

    // On the owning loop: the outcome is no longer wanted; a descriptor it brings is closed.
    void cancel() { done_ = nullptr; }

    PendingConnect(Request request, std::shared_ptr<EpollCallback::Sender> sender, Done done)
        : request_(std::move(request)), sender_(std::move(sender)), done_(std::move(done)) {}

  private:
    static void run(std::shared_ptr<PendingConnect> self);
    static void deliver(void* argument);

    const Request request_;
    const std::shared_ptr<EpollCallback::Sender> sender_;
    Done done_;  // touched on the owning loop only
    // Written by the connect thread before it posts the outcome.
    int descriptor_ = -1;
    int error_ = kConnectOk;
};
