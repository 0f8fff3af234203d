/*
 * Resolves a host and connects to it on a detached thread, then carries the outcome back to the
 * event loop. The caller and the thread share one record: the thread fills in the descriptor and
 * the error, then posts a reference to the record, and the loop either passes them to the callback
 * or, after a cancel, closes the descriptor. Ownership of the descriptor moves along with these
 * stages, so whichever stage cannot pass it on closes it.
 */
#include "sockets/pendingconnect.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "base/log.h"
#include "base/utilities.h"
#include "eventloop/epollthread.h"

namespace {

constexpr int kConnectTimeoutMs = 5000;
constexpr size_t kInterfaceOptionBytes = 32;
constexpr size_t kInterfaceNameBytes = 16;

// Waits with poll (any descriptor number) until the connect completed, resuming after signals.
bool wait_writable(int descriptor, int timeoutMs) {
    // A fixed deadline, so that repeated signals cannot stretch the total wait.
    const int64_t deadline = monotonic_us() + int64_t{timeoutMs} * 1000;
    for (;;) {
        // Rounded up, so a remainder below one millisecond still waits: 1 us left gives (1 + 999)
        // / 1000 = 1 ms, while 0 left gives 0 and ends the loop.
        const int64_t leftMs = (deadline - monotonic_us() + 999) / 1000;
        if (leftMs <= 0)
            return false;
        pollfd entry{descriptor, POLLOUT, 0};
        const int ready = poll(&entry, 1, static_cast<int>(leftMs));
        // Also true when poll reports an error or hang-up, so this means the attempt has finished,
        // not that it succeeded.
        if (ready > 0)
            return true;
        if (ready == 0 || errno != EINTR)
            return false;
    }
}

int connect_stream(const PendingConnect::Request& request, int& descriptor) {
    AddressList list;
    if (!resolve_address(request.host, request.port, SOCK_STREAM, list))
        return kConnectResolveFailed;
    const addrinfo& target = *list.head;
    // Non-blocking, so that connect returns at once with EINPROGRESS and the wait is bounded by
    // the time-out here rather than by the system's own.
    const int fd = socket(target.ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return kConnectSocketFailed;
    // Done before connecting, because the interface has to be fixed when the connection picks its
    // route.
    if (!request.interfaceName.empty() && !bind_to_interface(fd, request.interfaceName)) {
        close(fd);
        return kConnectInterfaceFailed;
    }
    bool connected = connect(fd, target.ai_addr, target.ai_addrlen) == 0;
    // Asked again after completion, connect answers 0 for an established connection and the
    // pending error otherwise.
    if (!connected && errno == EINPROGRESS && wait_writable(fd, kConnectTimeoutMs))
        connected = connect(fd, target.ai_addr, target.ai_addrlen) == 0;
    if (!connected) {
        close(fd);
        return kConnectFailed;
    }
    descriptor = fd;
    return kConnectOk;
}

int connect_datagram(const PendingConnect::Request& request, int& descriptor) {
    AddressList list;
    if (!resolve_address(request.host, request.port, SOCK_DGRAM, list)) {
        LOG(logging::kInfo, "Connection failed, could not resolve {}:{}", request.host,
            request.port);
        // The duplicate belongs to this function from the start, so it is closed even when no
        // connect was tried.
        if (request.reuseDescriptor >= 0)
            close(request.reuseDescriptor);
        return kConnectResolveFailed;
    }
    const addrinfo& target = *list.head;
    int fd = request.reuseDescriptor;
    if (fd < 0)
        fd = socket(target.ai_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) {
        LOG(logging::kInfo, "Connection failed, could not create socket (errno {})", errno);
        return kConnectSocketFailed;
    }
    int error = kConnectOk;
    if (!request.interfaceName.empty() && !bind_to_interface(fd, request.interfaceName)) {
        LOG(logging::kInfo, "Could not bind to interface {}", request.interfaceName);
        error = kConnectFailed;
    } else if (connect(fd, target.ai_addr, target.ai_addrlen) != 0) {
        LOG(logging::kInfo, "Connection could not be established {}", errno);
        // The interface error has no code of its own here, so both failures reach the caller as
        // kConnectFailed.
        error = kConnectFailed;
    }
    // A reused socket is connected through its duplicate, which is not needed any further.
    if (error != kConnectOk || fd == request.reuseDescriptor)
        close(fd);
    else
        descriptor = fd;
    // For a reused socket success comes with descriptor still -1: the socket's own descriptor is
    // the connected one.
    return error;
}

}  // namespace

AddressList::~AddressList() {
    if (head)
        freeaddrinfo(head);
}

bool resolve_address(const std::string& host, const std::string& port, int socketType,
                     AddressList& list) {
    addrinfo hints{};
    // Accepts IPv4 and IPv6; callers create the socket with the family of the entry they use.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = socketType;
    return getaddrinfo(host.c_str(), port.c_str(), &hints, &list.head) == 0 && list.head;
}

bool bind_to_interface(int descriptor, const std::string& interfaceName) {
    char option[kInterfaceOptionBytes] = {};
    // Copies at most 16 of the 32 zeroed bytes, so the name is always followed by zeros: "eth0"
    // fills 4 bytes and leaves 28, a 20-character name is cut to 16.
    memcpy(option, interfaceName.data(), std::min(interfaceName.size(), kInterfaceNameBytes));
    return setsockopt(descriptor, SOL_SOCKET, SO_BINDTODEVICE, option, sizeof option) == 0;
}

std::shared_ptr<PendingConnect> PendingConnect::start(EPollThread& thread, Request request,
                                                      Done done) {
    auto pending = std::make_shared<PendingConnect>(std::move(request), thread.callbackSender(),
                                                    std::move(done));
    try {
        // The thread gets its own reference, which keeps the record alive if the caller drops its
        // own.
        std::thread(run, pending).detach();
    } catch (const std::system_error& e) {
        LOG(logging::kError, "Could not start connect thread for {}:{}: {}", pending->request_.host,
            pending->request_.port, e.what());
        // No thread took over the duplicate, so it is closed here; the callback is not run, and
        // null tells the caller instead.
        if (pending->request_.reuseDescriptor >= 0)
            close(pending->request_.reuseDescriptor);
        return nullptr;
    }
    return pending;
}

void PendingConnect::run(std::shared_ptr<PendingConnect> self) {
    const bool stream = self->request_.kind == Kind::Stream;
    logging::set_thread_name(stream ? "Connect" : "Connect UDP");
    self->error_ = stream ? connect_stream(self->request_, self->descriptor_)
                          : connect_datagram(self->request_, self->descriptor_);
    // The queue carries a plain pointer, so the reference travels in a heap object that deliver
    // frees.
    auto* message = new std::shared_ptr<PendingConnect>(self);
    if (!self->sender_->post(deliver, message)) {
        // The loop has ended: nobody will take the outcome.
        if (self->descriptor_ >= 0)
            close(self->descriptor_);
        delete message;
    }
}

void PendingConnect::deliver(void* argument) {
    // Frees the message on every way out, including the cancelled one.
    const std::unique_ptr<std::shared_ptr<PendingConnect>> message(
        static_cast<std::shared_ptr<PendingConnect>*>(argument));
    PendingConnect& self = **message;
    if (!self.done_) {
        if (self.descriptor_ >= 0)
            close(self.descriptor_);
        return;
    }
    // Moved to a local first, so that a cancel from within the callback does not destroy the
    // function while it runs. The explicit null is needed because a moved-from std::function has
    // an unspecified state.
    const Done done = std::move(self.done_);
    self.done_ = nullptr;
    done(self.descriptor_, self.error_);
}
