/*
 * Bridges proxied flow records to TCP sockets. An Open from the client starts a detached thread
 * that connects, confirms and then becomes the socket's writer, with a second thread as its
 * reader; the record handler passes them data and state through the Connection and its condition
 * variable. Replies decided in the handler go through a queue to one worker thread, because the
 * handler runs under the session's lock, while the connection threads write to the session
 * themselves. attach() has to come before open(), which does nothing for a session it can't find.
 * Where both mutexes are needed, mutex_ is taken before a connection's.
 */
#include "proxyend.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "session.h"
#include "wire.h"

namespace bondserver {

namespace {

using json = nlohmann::json;

// Single bits, tested one by one, so a record may carry several flags along with data.
enum : uint16_t { kOpen = 1, kClose = 2, kClosed = 4, kPause = 8, kResume = 16 };
constexpr size_t kFlagBytes = 2;
constexpr size_t kAddressBytes = 16;
// With the two flag bytes a full read makes a record of 16384 bytes, below kMaxProxyRecord.
constexpr size_t kMaxData = 16382;
constexpr size_t kPauseBytes = 65536;
// Fragments out unacknowledged before a connection is read again, as a bonding end's send
// window holds them: a local service gives its bytes far faster than the client's socket
// buffers and receive backlog take them.
constexpr size_t kWindowFragments = 256;
// Below the client's receive backlog of 12000 fragments ("maxFlowQueueLength").
constexpr uint32_t kSpanFragments = 8192;
constexpr auto kLongestWindowWait = std::chrono::milliseconds(50);

// The flags go high byte first, so kPause becomes 00 08. Without data the pointer may be null, as
// the copy is skipped.
Bytes flag_record(uint16_t flags, const uint8_t* data, size_t length) {
    // Sized once and filled in place: growing a two-byte vector trips GCC 12's
    // -Wstringop-overread in optimised builds.
    Bytes bytes(kFlagBytes + length);
    bytes[0] = uint8_t(flags >> 8);
    bytes[1] = uint8_t(flags);
    if (length > 0)
        std::memcpy(bytes.data() + kFlagBytes, data, length);
    return bytes;
}

std::mutex registryMutex;
std::map<const Session*, std::shared_ptr<ProxyEnd>> registry;

}  // namespace

// One proxied connection; the last thread or record that holds it closes the socket.
struct ProxyEnd::Connection {
    Connection(uint16_t f, uint16_t t) : flow(f), tag(t) {}
    ~Connection() {
        if (fd >= 0)
            ::close(fd);
    }
    uint16_t flow;
    uint16_t tag;
    int fd = -1;
    // Guards the queue and the state flags below. fd is set once under it, before the reader and
    // writer that use it start.
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Bytes> out;
    // Bytes accepted but not yet sent, including the chunk the writer has already taken out of the
    // queue.
    size_t queued = 0;
    bool connected = false;
    bool peerEnded = false;  // the client's Close came
    bool paused = false;     // the client sent Pause
    bool pausing = false;    // we sent Pause
    bool closeSent = false;
    // Set when the connection leaves the map; it wakes waiting threads so that they can end.
    bool finished = false;
};

// The worker starts inside the initialiser list. worker_ is declared last, so the mutex, the queue
// and stop_ that work() uses exist by then.
ProxyEnd::ProxyEnd(std::weak_ptr<Session> session, uint16_t clientFlows, uint16_t serverFlows,
                   Emit emit)
    : session_(std::move(session)),
      firstClientFlow_(clientFlows),
      firstServerFlow_(serverFlows),
      emit_(std::move(emit)),
      worker_([this] { work(); }) {}

ProxyEnd::~ProxyEnd() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
    worker_.join();
}

void ProxyEnd::attach(const std::shared_ptr<Session>& session, const json& start, Emit emit) {
    const auto ipFlows = uint16_t(std::max(1, start.value("flowGroups", 32)));
    const auto proxyFlows = uint16_t(start.value("proxyFlows", 1));
    // The constructor is private, so make_shared can't reach it. Flow numbers follow the IP flows:
    // with 32 flow groups and one proxy flow, the client flow is 32 and the server flow 33.
    std::shared_ptr<ProxyEnd> end(
        new ProxyEnd(session, ipFlows, uint16_t(ipFlows + proxyFlows), std::move(emit)));
    session->setFlowHandler(ipFlows, proxyFlows,
                            [end](uint16_t f, uint16_t t, const uint8_t* p, size_t n) {
                                end->onClientFlowRecord(f, t, p, n);
                            });
    if (start.value("reverseProxy", false))
        session->setFlowHandler(end->firstServerFlow_, proxyFlows,
                                [end](uint16_t f, uint16_t t, const uint8_t* p, size_t n) {
                                    end->onServerFlowRecord(f, t, p, n);
                                });
    std::lock_guard lock(registryMutex);
    registry[session.get()] = end;
}

void ProxyEnd::open(const std::shared_ptr<Session>& session, const json& command) {
    std::shared_ptr<ProxyEnd> end;
    {
        std::lock_guard lock(registryMutex);
        auto found = registry.find(session.get());
        if (found == registry.end())
            return;
        end = found->second;
    }
    // Bytes 0 and 1 hold the family, 2 and 3 the port in network order, 4 to 7 the address, and
    // the rest stay zero.
    uint8_t address[kAddressBytes] = {AF_INET};  // the family in the sender's byte order
    const auto port = uint16_t(command.value("port", 0));
    address[2] = uint8_t(port >> 8);
    address[3] = uint8_t(port);
    inet_pton(AF_INET, command.value("address", "0.0.0.0").c_str(), address + 4);
    Bytes record(address, address + kAddressBytes);
    // A size of 20 appends four zero bytes, a size of 8 still keeps family, port and address.
    record.resize(command.value("size", kAddressBytes));
    std::lock_guard lock(end->mutex_);
    end->queueRecord(end->firstServerFlow_, uint16_t(command.value("tag", 0)), kOpen, record.data(),
                     record.size());
}

void ProxyEnd::onClientFlowRecord(uint16_t flow, uint16_t tag, const uint8_t* payload,
                                  size_t length) {
    if (length < kFlagBytes) {
        emit_({{"event", "proxy-bad"}, {"flow", flow}, {"tag", tag}, {"length", length}});
        return;
    }
    const uint16_t flags = be16(payload);
    const uint8_t* data = payload + kFlagBytes;
    const size_t size = length - kFlagBytes;
    // Plain data has zero flags and makes no event.
    if (flags != 0)
        emit_(
            {{"event", "proxy"}, {"flow", flow}, {"tag", tag}, {"flags", flags}, {"length", size}});
    std::lock_guard lock(mutex_);
    // The same tag on two flows names two connections.
    const auto key = std::make_pair(flow, tag);
    auto found = connections_.find(key);
    if (flags & kOpen) {
        if (found != connections_.end())
            return;  // a repeated Open changes nothing
        if (size != kAddressBytes) {
            queueRecord(flow, tag, kClose);
            return;
        }
        char address[INET_ADDRSTRLEN];
        // The address starts at byte 4 of the data, after family and port.
        inet_ntop(AF_INET, data + 4, address, sizeof address);
        auto connection = std::make_shared<Connection>(flow, tag);
        connections_[key] = connection;
        // Connecting can block, which must not happen under the locks held here. The captured
        // pointers keep both objects alive for the detached thread.
        std::thread([self = shared_from_this(), connection, host = std::string(address),
                     port = be16(data + 2)] {
            self->connect(connection, host, port);
        }).detach();
        return;
    }
    // For an unknown connection a Close still gets its Closed, and a Closed gets no answer;
    // whatever else comes is told to close.
    if (found == connections_.end()) {
        if (flags & kClose)
            queueRecord(flow, tag, kClosed);
        else if (!(flags & kClosed))
            queueRecord(flow, tag, kClose);
        return;
    }
    Connection& c = *found->second;
    std::lock_guard connectionLock(c.mutex);
    // Data is queued before the flags are looked at, so bytes that share a record with Close still
    // reach the socket.
    if (size > 0) {
        c.out.emplace_back(data, data + size);
        c.queued += size;
        // 65536 queued bytes are still fine, 65537 send Pause; pausing keeps later records from
        // sending it again.
        if (c.queued > kPauseBytes && !c.pausing) {
            c.pausing = true;
            queueRecord(flow, tag, kPause);
        }
    }
    if (flags & kPause)
        c.paused = true;
    if (flags & kResume)
        c.paused = false;
    // A Close ends the connection only if ours went out before or there is no connected socket.
    // Otherwise it ends just the client's direction: the reader goes on, and the Closed that
    // answers our later Close removes the connection.
    const bool over = (flags & kClosed) || ((flags & kClose) && (c.closeSent || !c.connected));
    if (flags & kClose) {
        c.peerEnded = true;
        if (over)
            queueRecord(flow, tag, kClosed);
    }
    if (over) {
        c.finished = true;
        connections_.erase(found);
    }
    c.changed.notify_all();
}

// Only reports what the client sends on these flows; a record too short for flags shows them as
// -1.
void ProxyEnd::onServerFlowRecord(uint16_t flow, uint16_t tag, const uint8_t* payload,
                                  size_t length) {
    emit_({{"event", "proxy-reverse"},
           {"flow", flow},
           {"tag", tag},
           {"flags", length >= kFlagBytes ? be16(payload) : -1},
           {"length", length}});
}

void ProxyEnd::connect(std::shared_ptr<Connection> c, std::string host, uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    inet_pton(AF_INET, host.c_str(), &address.sin_addr);
    const bool ok =
        fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    emit_({{"event", "proxy-connect"},
           {"tag", c->tag},
           {"destination", host + ":" + std::to_string(port)},
           {"ok", ok}});
    {
        std::lock_guard lock(c->mutex);
        c->fd = fd;
        c->connected = ok;
        // The client gave up while we were connecting, so nothing is sent, and the socket closes
        // with the last holder of the connection.
        if (c->finished)
            return;
        c->closeSent = !ok;
    }
    // Sent after the mutex is released, since the record handler takes that mutex under the
    // session's lock. It also comes before the reader starts, so Open precedes the first data.
    sendRecord(c->flow, c->tag, ok ? kOpen : kClose, nullptr, 0);
    if (!ok)
        return;
    std::thread([self = shared_from_this(), c] { self->readSocket(c); }).detach();
    writeSocket(c);
}

void ProxyEnd::readSocket(std::shared_ptr<Connection> c) {
    // The first two bytes stay zero, as recv writes behind them, and so each packet goes out as
    // plain data without flags.
    uint8_t packet[kFlagBytes + kMaxData] = {};
    for (;;) {
        {
            std::unique_lock lock(c->mutex);
            c->changed.wait(lock, [&] { return !c->paused || c->finished; });
            if (c->finished)
                return;
        }
        if (auto session = session_.lock())
            session->waitForWindow(c->flow, kWindowFragments, kSpanFragments, kLongestWindowWait);
        const ssize_t got = recv(c->fd, packet + kFlagBytes, kMaxData, 0);
        // End of stream and a read error are treated alike: both send Close.
        if (got <= 0)
            break;
        if (auto session = session_.lock())
            session->writeRecord(c->flow, c->tag, packet, kFlagBytes + size_t(got));
    }
    sendRecord(c->flow, c->tag, kClose, nullptr, 0);
    std::lock_guard lock(c->mutex);
    c->closeSent = true;
}

void ProxyEnd::writeSocket(std::shared_ptr<Connection> c) {
    for (;;) {
        std::unique_lock lock(c->mutex);
        c->changed.wait(lock, [&] { return !c->out.empty() || c->peerEnded || c->finished; });
        // Queued bytes go first, even after the client's Close. Only then is the sending half shut
        // down, which leaves the reader able to receive.
        if (c->out.empty()) {
            if (c->peerEnded)
                shutdown(c->fd, SHUT_WR);
            return;
        }
        const Bytes bytes = std::move(c->out.front());
        c->out.pop_front();
        // send() can block, and the record handler must be able to queue more meanwhile.
        lock.unlock();
        for (size_t done = 0; done < bytes.size();) {
            // It may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
            // closed connection into an error instead of a SIGPIPE that would end the process.
            const ssize_t n = send(c->fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                return;
            done += size_t(n);
        }
        lock.lock();
        c->queued -= bytes.size();
        // Resume waits for an empty queue, not for the pause limit: after a Pause at 70000 bytes,
        // 40000 left still keep the client paused.
        const bool resume = c->pausing && c->queued == 0;
        if (resume)
            c->pausing = false;
        lock.unlock();
        if (resume) {
            // Taken only after the connection's mutex is released; the record handler locks the
            // two in the opposite order, and holding both here could deadlock.
            std::lock_guard endLock(mutex_);
            queueRecord(c->flow, c->tag, kResume);
        }
    }
}

// The data is copied into the record, so the caller's buffer need not outlive the call.
void ProxyEnd::queueRecord(uint16_t flow, uint16_t tag, uint16_t flags, const uint8_t* data,
                           size_t length) {
    records_.push_back({flow, tag, flag_record(flags, data, length)});
    changed_.notify_all();
}

// Writes on the calling thread, past the queue; once the session is gone the record is dropped.
void ProxyEnd::sendRecord(uint16_t flow, uint16_t tag, uint16_t flags, const uint8_t* data,
                          size_t length) {
    const Bytes bytes = flag_record(flags, data, length);
    if (auto session = session_.lock())
        session->writeRecord(flow, tag, bytes.data(), bytes.size());
}

// Flag records leave in the order they were queued, outside the session's lock.
void ProxyEnd::work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return stop_ || !records_.empty(); });
        // Checked in place of stop_, so records queued before the destructor ran are still handled
        // before the thread ends.
        if (records_.empty())
            return;
        const Record record = std::move(records_.front());
        records_.pop_front();
        lock.unlock();
        if (auto session = session_.lock())
            session->writeRecord(record.flow, record.tag, record.bytes.data(), record.bytes.size());
        lock.lock();
    }
}

}  // namespace bondserver
