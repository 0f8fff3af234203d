// A bonding server for tests, written from what the client sends and relies on, with encoders and
// decoders of its own: TLS (or plain "GET ") on one port, the upgrade reply, the "auth" challenge
// checked against the shared constant and the tunnel password, "start" with members the test
// chooses, and afterwards the tunnel: the client's data packets over TLS, UDP, encrypted UDP or a
// TCP data connection put back into flows (session.h) whose packets go to a tun device, packets
// from that device sent back as flows, acknowledgements both ways, values requests answered and
// the control packets the test asks for. One thread per connection.
//
// Usage: bondserver CERT.pem KEY.pem [--listen ADDRESS] [--port N] [--udp ADDRESS]
// [--tun NAME --tun-address CIDR].
// Commands arrive as JSON lines on standard input, what the server saw leaves as JSON lines on
// standard output (see bond_server.h).
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "proxyend.h"
#include "session.h"
#include "tunnel/offloadedpacket.h"
#include "udppeer.h"
#include "wire.h"

using json = nlohmann::json;
using namespace bondserver;

namespace {

constexpr char kAuthConstant[] = TARVIK_AUTH_CONSTANT;
constexpr size_t kMaxInputBytes = 1 << 20;   // a client that sends more is cut off
constexpr size_t kMaxQueuedBytes = 8 << 20;  // bytes other threads may queue for a connection
// The longest a connection's thread waits before it looks at its outbox and the drop and shutdown
// counters again, so a command takes effect within about this time on an idle connection.
constexpr int kPollMs = 20;
constexpr auto kResendTick = std::chrono::milliseconds(10);
// Sequence (2), flow (2), fragment (4) and payload length (2), the order that readFrame reads and
// carryFrames writes.
constexpr size_t kFrameHead = 10;
// Counts the head too, so the largest payload accepted in a frame is 2000 - 10 = 1990 bytes.
constexpr size_t kMaxFrame = 2000;
constexpr size_t kTunBuffer = 65536 + 256;  // an offloaded burst, prefix included

// Kept apart from stateMutex because joinSession hands emit to a new session while it holds
// stateMutex; an emit that took the same non-recursive mutex could deadlock there.
std::mutex outputMutex;
std::mutex stateMutex;
json script = json::object();  // guarded by stateMutex
// Client session text -> server session text, the sessions by their text, and the newest one,
// which the tun device and the commands serve; guarded by stateMutex.
std::map<std::string, std::string> clientSessions;
// Entries are not erased when connections end, so a client that returns with the same session text
// finds its old Session again.
std::map<std::string, std::shared_ptr<Session>> sessions;
std::shared_ptr<Session> currentSession;
int sessionCounter = 0;
// The TCP data connection's token -> the channel it carries; UDP peer channel -> the same.
struct ChannelRef {
    std::shared_ptr<Session> session;
    int index = -1;
    std::function<void(std::string)> control;
};
// Keyed by the "response" text of the start message, which the client repeats as the path of its
// data connection.
std::map<std::string, ChannelRef> tcpChannels;  // guarded by stateMutex
std::map<int, ChannelRef> udpChannels;          // guarded by stateMutex
// Counts the changes of udpChannels, so that the UDP peer's thread looks its channels up without
// the lock until the next one.
std::atomic<uint64_t> udpChannelsChanged{0};
// When off, arriving data packets are still counted and reported but not passed to the session,
// which therefore neither acknowledges nor forwards them.
std::atomic<bool> acking{true};
std::atomic<bool> quiet{false};
std::atomic<bool> quietResponses{false};
// The client's Response packets by index; guarded by stateMutex.
std::map<uint16_t, uint64_t> responseCounts;
// Data packets taken, by the way they came.
std::atomic<uint64_t> tlsPackets{0};
std::atomic<uint64_t> udpPackets{0};
std::atomic<uint64_t> tcpFrames{0};
// A counter and not a flag: each connection copies the value when it is made and ends once the two
// differ. One "drop" thus ends the connections that exist now and leaves later ones alone, with
// nothing to reset.
std::atomic<int> dropGeneration{0};
std::atomic<int> shutdownGeneration{0};
// main sets this and the three variables below before it accepts a connection or starts the
// threads that read them, so they need no lock. The UDP peer and the scheduler live in main's
// frame, which stays because the accept loop there has no end.
int tunFd = -1;
udppeer::UdpTestPeer* udpPeer = nullptr;
uint16_t udpPort = 0;
Scheduler* scheduler = nullptr;

// One lock around the whole line keeps events of different threads from mixing, and endl flushes
// so that the test sees each event at once. The replace handler matters because events carry text
// from the client: invalid UTF-8 would otherwise make dump throw.
void emit(json event) {
    std::lock_guard lock(outputMutex);
    std::cout << event.dump(-1, ' ', false, json::error_handler_t::replace) << std::endl;
}

std::string random_text(size_t length) {
    static const char kAlphabet[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    thread_local std::mt19937 generator{std::random_device{}()};
    // The bounds are inclusive and sizeof counts the closing NUL: 62 characters give sizeof 63, so
    // the last index is 63 - 2 = 61.
    std::uniform_int_distribution<size_t> pick(0, sizeof kAlphabet - 2);
    std::string text;
    for (size_t i = 0; i < length; ++i)
        text += kAlphabet[pick(generator)];
    return text;
}

// Takes three bytes at a time as one 24-bit group and writes it as four 6-bit digits; missing
// bytes count as zero and their digits become '='. The single byte 0x4D gives the group 0x4D0000,
// digits 19 and 16, so "TQ==". A 20-byte SHA-1 digest gives 28 characters with one '=' at the end.
std::string base64(const unsigned char* bytes, size_t length) {
    static const char kDigits[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    for (size_t i = 0; i < length; i += 3) {
        uint32_t group = uint32_t(bytes[i]) << 16;
        if (i + 1 < length)
            group |= uint32_t(bytes[i + 1]) << 8;
        if (i + 2 < length)
            group |= bytes[i + 2];
        text += kDigits[group >> 18 & 63];
        text += kDigits[group >> 12 & 63];
        text += i + 1 < length ? kDigits[group >> 6 & 63] : '=';
        text += i + 2 < length ? kDigits[group & 63] : '=';
    }
    return text;
}

std::string expected_response(const std::string& challenge, const std::string& secret) {
    // The three parts are joined without separators, and the raw 20 digest bytes, not their hex
    // form, are encoded. Any change of order or encoding makes handshake refuse the client's
    // answer.
    const std::string text = challenge + kAuthConstant + secret;
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    return base64(digest, sizeof digest);
}

std::shared_ptr<Session> current_session() {
    std::lock_guard lock(stateMutex);
    return currentSession;
}

// Settings (6) or Response (7): index and text length little-endian, then the text.
std::string settings_packet(uint16_t sequence, uint32_t type, uint16_t index,
                            const std::string& text) {
    std::string packet = packet_head(sequence, type);
    put_le16(packet, index);
    put_le16(packet, uint16_t(text.size()));
    return packet + text;
}

// Bytes that other threads queue for a connection, and the pipe that wakes its thread.
class Outbox {
  public:
    // Non-blocking on both ends: push must not stall when the pipe is full, and the drain loop in
    // take must stop when it is empty. Without a pipe the descriptors are -1, which poll ignores;
    // queued bytes then leave after the poll times out instead of at once.
    Outbox() {
        if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0)
            wake_[0] = wake_[1] = -1;
    }
    ~Outbox() {
        ::close(wake_[0]);
        ::close(wake_[1]);
    }
    Outbox(const Outbox&) = delete;
    Outbox& operator=(const Outbox&) = delete;

    // All or nothing: a packet that would take the queue over its limit is refused whole, so the
    // byte stream is not cut inside a packet. False also means that the connection is ending.
    bool push(const std::string& bytes) {
        std::lock_guard lock(mutex_);
        if (closed_ || queued_.size() + bytes.size() > kMaxQueuedBytes)
            return false;
        queued_ += bytes;
        // The byte's value is of no interest. A failed write is ignored because a full pipe
        // already holds enough to wake the reader.
        const char one = 1;
        (void)!write(wake_[1], &one, 1);
        return true;
    }
    // Drains the pipe under the same lock that push holds, so a push that comes after leaves a
    // fresh wake byte and its data are not left waiting for a timeout.
    std::string take() {
        std::lock_guard lock(mutex_);
        char drain[256];
        while (read(wake_[0], drain, sizeof drain) > 0) {
        }
        return std::move(queued_);
    }
    // Link functions may hold a locked pointer to the outbox while its connection is being
    // destroyed; from here on their pushes fail, and the sender learns that the bytes went
    // nowhere.
    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    int wakeDescriptor() const { return wake_[0]; }

  private:
    std::mutex mutex_;
    std::string queued_;
    bool closed_ = false;
    int wake_[2];
};

// Serves one accepted socket on one thread. Only that thread touches the socket and the SSL
// object, because an SSL object must not be used by two threads at once; other threads reach the
// client through the outbox.
class Connection {
  public:
    Connection(int descriptor, SSL_CTX* context) : fd_(descriptor), context_(context) {}
    // The order matters: first the outbox refuses new bytes, then the session loses this link,
    // named by the number that attach returned, and only then does the transport go. SSL_shutdown
    // still writes to the socket, and SSL_free leaves a descriptor given by SSL_set_fd open, so
    // closing it comes last.
    ~Connection() {
        outbox_->close();
        if (session_)
            session_->detach(channel_, generation_);
        if (ssl_ != nullptr) {
            SSL_shutdown(ssl_);
            SSL_free(ssl_);
        }
        ::close(fd_);
    }

    void run();

  private:
    bool open();
    // Sends what other threads queued, then appends what arrives within one poll; false when
    // the connection ended.
    bool receive(std::string& into);
    bool send(const std::string& bytes);
    bool readHead(std::string& line, json& headers);
    bool nextLine(std::string& line);
    void handshake();
    json startMessage(const json& auth, const json& settings);
    // Joins the channel to its session and transport once "start" is out.
    void joinSession(const json& auth, const json& start);
    // Data packets as type-3 control packets on this connection.
    ChannelLink::Data tlsData();
    void carryData();
    // A TCP data connection: the upgrade reply, then frames into the channel's session.
    void carryFrames(const std::string& line);
    // Bytes of one whole frame, 0 when incomplete, -1 for a frame over the size.
    long readFrame(const uint8_t* bytes, size_t length);
    // Bytes used of the input, 0 when its first packet is incomplete, -1 to end.
    long readPacket(const uint8_t* bytes, size_t length);
    void readGroupAck(const uint8_t* body, size_t length);
    bool linkDead() const { return session_ && session_->dead(channel_); }
    void queue(const std::string& bytes) { outbox_->push(bytes); }

    int fd_;
    SSL_CTX* context_;
    SSL* ssl_ = nullptr;
    bool plain_ = false;
    std::string input_;
    int channel_ = -1;
    // The counters' values when the connection was made; commands given earlier do not concern it.
    int drops_ = dropGeneration;
    int shutdowns_ = shutdownGeneration;
    // Shared so that the link functions can hold weak pointers to it: a session that outlives the
    // connection neither keeps the queue and its pipe alive nor writes to a destroyed one.
    std::shared_ptr<Outbox> outbox_ = std::make_shared<Outbox>();
    std::shared_ptr<Session> session_;
    // What the latest attach returned; a new attach must store its number here, or the destructor
    // would detach with an old one.
    uint64_t generation_ = 0;
    bool tlsData_ = false;  // the channel's data go over this connection
    // Numbers of the data packets that this connection sends itself (TLS fallback, TCP frames).
    std::shared_ptr<std::atomic<uint16_t>> dataSequence_ =
        std::make_shared<std::atomic<uint16_t>>(0);
};

bool Connection::open() {
    char first[4];
    // Peeks, so that the four bytes stay in the socket for SSL_accept or readHead. A TLS handshake
    // record begins with the byte 0x16 and so cannot be mistaken for "GET ". A client that closes
    // before it sent four bytes ends here.
    if (recv(fd_, first, sizeof first, MSG_PEEK | MSG_WAITALL) != sizeof first)
        return false;
    plain_ = std::string(first, sizeof first) == "GET ";
    if (plain_)
        return true;
    ssl_ = SSL_new(context_);
    SSL_set_fd(ssl_, fd_);
    if (SSL_accept(ssl_) == 1)
        return true;
    emit({{"event", "tls-failed"}});
    return false;
}

bool Connection::receive(std::string& into) {
    // Taken even when the link is dead: the bytes are then thrown away, as a line that carries
    // nothing would lose them, and the queue does not fill up.
    const std::string queued = outbox_->take();
    if (!queued.empty() && !linkDead() && !send(queued))
        return false;
    // poll sees only the socket. Bytes that OpenSSL has already read and decrypted would wait
    // there until the client sent more, so they are fetched without polling.
    if (ssl_ == nullptr || SSL_pending(ssl_) == 0) {
        pollfd p[2] = {{fd_, POLLIN, 0}, {outbox_->wakeDescriptor(), POLLIN, 0}};
        // A timeout or a mere wake-up counts as success with nothing appended; the caller loops,
        // and the next call sends what was queued.
        if (poll(p, 2, kPollMs) <= 0 || (p[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0)
            return true;
    }
    char buffer[16384];
    const int got =
        plain_ ? int(::recv(fd_, buffer, sizeof buffer, 0)) : SSL_read(ssl_, buffer, sizeof buffer);
    if (got <= 0)
        return false;
    into.append(buffer, size_t(got));
    // The limit is on input not yet consumed, not on the connection's total: callers erase what
    // they have used, so it is reached only by a head, line or packet that stays incomplete or by
    // input that piles up unread.
    return into.size() <= kMaxInputBytes;
}

// Loops because a plain send may take only part of the bytes. Empty input succeeds without a call.
// MSG_NOSIGNAL covers the plain case; for SSL_write the process relies on main ignoring SIGPIPE.
bool Connection::send(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const int n = plain_
                          ? int(::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL))
                          : SSL_write(ssl_, bytes.data() + done, int(bytes.size() - done));
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

bool Connection::readHead(std::string& line, json& headers) {
    size_t end;
    while ((end = input_.find("\r\n\r\n")) == std::string::npos)
        if (dropGeneration != drops_ || !receive(input_))
            return false;
    // Keeps the line break of the last field, so each line in the head ends with one and the loop
    // below needs no special case. For "GET /x HTTP/1.1" and "Host: a" the blank line is found at
    // 24, the head has 26 bytes, and the loop runs from 17 to 26. Bytes after the blank line stay
    // in input_ for the next reader.
    const std::string head = input_.substr(0, end + 2);
    input_.erase(0, end + 4);
    size_t at = head.find("\r\n");
    line = head.substr(0, at);
    for (at += 2; at < head.size();) {
        const size_t next = head.find("\r\n", at);
        const std::string field = head.substr(at, next - at);
        // Lines without a colon are skipped and a repeated header keeps its last value. Names keep
        // the client's spelling, so handshake finds "Upgrade" only when it is written exactly so.
        const size_t colon = field.find(':');
        if (colon != std::string::npos)
            headers[field.substr(0, colon)] = field.substr(field.find_first_not_of(' ', colon + 1));
        at = next + 2;
    }
    return true;
}

// Ends a line at "\n" and drops a "\r" before it. What follows stays in input_, because the client
// may send its first binary packets right behind a line and carryData reads them from there.
bool Connection::nextLine(std::string& line) {
    size_t end;
    while ((end = input_.find('\n')) == std::string::npos)
        if (dropGeneration != drops_ || !receive(input_))
            return false;
    line = input_.substr(0, end);
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    input_.erase(0, end + 1);
    return true;
}

// The same client session text gets the same server session text, "S1", "S2" and so on in order of
// arrival. That is what bonds several connections: joinSession looks the Session up by this text.
json Connection::startMessage(const json& auth, const json& settings) {
    const std::string clientSession = auth.value("session", "");
    std::string session;
    {
        std::lock_guard lock(stateMutex);
        auto found = clientSessions.find(clientSession);
        if (found == clientSessions.end())
            found =
                clientSessions.emplace(clientSession, "S" + std::to_string(++sessionCounter)).first;
        session = found->second;
    }
    // Without a working UDP peer the message still names a port, so a test can have the client try
    // UDP where nothing of this server answers.
    const bool udp = udpPeer != nullptr && udpPeer->ready();
    json start = {
        {"action", "start"},
        {"session", session},
        {"channelSession", random_text(32)},
        {"host", "0.0.0.0"},
        {"port", udp ? std::to_string(udpPort) : "44343"},
        {"flowGroups", auth.value("maxFlowGroups", 32)},
        {"proxyFlows", auth.value("maxProxyFlows", 1)},
        {"maxFragmentSize", 1400},
        {"hmac", 0},
        {"transportMode", 0},
        {"preferSSL", true},
        {"handshake", random_text(32)},
        {"response", random_text(32)},
        {"net",
         {{"ip", "10.77.0.2"},
          {"gateway", "10.77.0.1"},
          {"netmask", "24"},
          {"dns", "10.77.0.1"},
          {"routes", json::array({"10.78.0.0/16"})}}},
    };
    // A member set to null by the test is left out.
    const json overrides = settings.value("start", json::object());
    // The overrides steer the server as well as the client, since joinSession reads the finished
    // message. A script with "start": {"preferSSL": false, "transportMode": 1, "net": null} sends
    // no "net" and makes joinSession wait for a TCP data connection.
    for (const auto& [key, value] : overrides.items()) {
        if (value.is_null())
            start.erase(key);
        else
            start[key] = value;
    }
    return start;
}
// Walks one connection from request head to tunnel: scripted misbehaviour first, then the 201
// reply, the challenge, the check of the answer, the start message and carryData. Each early
// return ends the connection, because run then finishes and the destructor closes the socket.
void Connection::handshake() {
    std::string line;
    json headers = json::object();
    if (!readHead(line, headers))
        return;
    // A copy, so that a "script" command during the handshake does not change it halfway and the
    // lock is not held while waiting for the client.
    json settings;
    {
        std::lock_guard lock(stateMutex);
        settings = script;
    }
    emit({{"event", "request"}, {"line", line}, {"headers", headers}, {"plain", plain_}});
    // Comes before the scripted replies, so "raw", "silent" and "status" do not touch data
    // connections.
    if (plain_ && headers.value("Upgrade", "") == "--Tarvik-Tunnel-TCP") {
        carryFrames(line);
        return;
    }
    if (settings.contains("raw")) {
        // Hostile replies: the bytes as given, repeated, then silence or an end.
        const std::string raw = settings["raw"];
        for (int i = 0; i < settings.value("rawRepeat", 1); ++i)
            if (!send(raw))
                return;
        // "read" keeps taking and discarding input and so notices when the client closes. "still"
        // reads nothing, so it lasts until a drop even if the client has gone. Any other value
        // ends the connection at once.
        const std::string hold = settings.value("rawHold", "");
        while (hold == "read" && dropGeneration == drops_ && receive(input_))
            input_.clear();
        while (hold == "still" && dropGeneration == drops_)
            std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
        return;
    }
    if (settings.value("silent", false)) {
        // The client gets no reply to its request. Clearing the input keeps it below the size
        // limit, so the silence lasts until the client closes or a drop comes.
        while (dropGeneration == drops_ && receive(input_))
            input_.clear();
        return;
    }
    const std::string prefix = "GET /tunnel/";
    const size_t connectAt = line.find("/connect/");
    // The 9 is the length of "/connect/", and atoi stops at the first character that is no digit:
    // "GET /tunnel/a/connect/2 HTTP/1.1" gives channel 2. With another path the channel stays -1.
    if (line.rfind(prefix, 0) == 0 && connectAt != std::string::npos)
        channel_ = std::atoi(line.c_str() + connectAt + 9);
    if (const std::shared_ptr<Session> session = current_session();
        session && session->dead(channel_)) {
        // A dead link carries no handshake either.
        while (dropGeneration == drops_ && receive(input_))
            input_.clear();
        return;
    }
    const int status = settings.value("status", 201);
    const std::string reason = settings.value("reason", "Created");
    const std::string challenge = random_text(24);
    if (!send("HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n\r\n"))
        return;
    if (status != 201)
        return;
    if (!send(json{{"action", "auth"}, {"challenge", challenge}}.dump() + "\r\n") ||
        !nextLine(line))
        return;
    // Parsing without exceptions gives a discarded value for bad JSON. The object test must stay
    // first in the condition below, because value() throws on anything that is not an object.
    json answer = json::parse(line, nullptr, false);
    const std::string password = settings.value("password", "");
    const bool valid = answer.is_object() && answer.value("action", "") == "auth" &&
                       answer.value("response", "") == expected_response(challenge, password);
    emit({{"event", "auth"}, {"answer", answer}, {"valid", valid}});
    if (!valid) {
        send(R"({"action":"close","reason":"Authentication failed"})"
             "\r\n");
        return;
    }
    // Comes after the check, so this refusal reaches only a client that has proved the password.
    if (settings.contains("close")) {
        send(json{{"action", "close"}, {"reason", settings["close"]}}.dump() + "\r\n");
        return;
    }
    const json start = startMessage(answer, settings);
    emit({{"event", "start"}, {"channel", channel_}, {"message", start}});
    // "afterStart" leaves in the same write as the start line, so the test can place bytes
    // directly behind it, ahead of any packet from the session.
    if (!send(start.dump() + "\r\n" + settings.value("afterStart", std::string())))
        return;
    // Must come before carryData, which takes control sequence numbers from session_ and hands it
    // acknowledgements without testing for null.
    joinSession(answer, start);
    carryData();
}

// The function returned here belongs to the session's link and may outlive this connection, so it
// captures the outbox weakly and the counter by shared pointer, never the connection itself. Its
// result is the number the packet went out with, or nothing when the connection is gone or its
// queue is full.
ChannelLink::Data Connection::tlsData() {
    std::weak_ptr<Outbox> outbox = outbox_;
    return [outbox, numbers = dataSequence_](uint16_t flow, uint32_t fragment,
                                             const Bytes& payload) -> std::optional<uint16_t> {
        auto box = outbox.lock();
        // Taken before the push, so a refused packet uses up its number and the client sees a gap.
        // After 65535 comes 0.
        const uint16_t sequence = (*numbers)++;
        std::string packet = packet_head(0, kSslData);
        // The fields behind the 6-byte head are big-endian at offsets 6, 8, 10 and 12, as
        // readPacket expects from the client.
        put_be16(packet, sequence);
        put_be16(packet, flow);
        put_be16(packet, uint16_t(payload.size()));
        put_be32(packet, fragment);
        packet.append(payload.begin(), payload.end());
        if (!box || !box->push(packet))
            return std::nullopt;
        return sequence;
    };
}

void Connection::joinSession(const json& auth, const json& start) {
    const std::string id = start.value("session", "");
    {
        std::lock_guard lock(stateMutex);
        // The lookup makes an empty entry, which is filled under the same lock, so two channels
        // that arrive together share one Session. It is built from the first channel's start
        // message; the messages of later channels do not rebuild it.
        std::shared_ptr<Session>& session = sessions[id];
        if (!session) {
            session = std::make_shared<Session>(id, start, tunFd, *scheduler, emit);
            ProxyEnd::attach(session, start, emit);
        }
        // Joining makes a session the current one even if it is an old one that the client came
        // back to.
        session_ = currentSession = session;
    }
    std::weak_ptr<Outbox> outbox = outbox_;
    auto control = [outbox](std::string bytes) {
        if (auto box = outbox.lock())
            box->push(bytes);
    };
    // Control packets travel over this connection whatever carries the data. If none of the cases
    // below applies, the link keeps an empty data function.
    ChannelLink link{control, {}};
    // preferSSL wins over transportMode; with it unset, mode 1 is the TCP data connection, and the
    // other modes go to the UDP peer, where 2 turns on its encrypted form.
    const bool tls = start.value("preferSSL", false);
    tlsData_ = tls;
    const int mode = start.value("transportMode", 0);
    if (tls) {
        link.data = tlsData();
    } else if (mode == 1) {
        // The data connection brings its own link when it arrives.
        std::lock_guard lock(stateMutex);
        // Stored for carryFrames, which runs on another thread, finds the entry by its token and
        // attaches a link with data. The control function is kept with it so that control packets
        // go on using this connection.
        tcpChannels[start.value("response", "")] = {session_, channel_, control};
    } else if (udpPeer != nullptr) {
        const int peerChannel = udpPeer->addChannel(
            {start.value("handshake", ""), start.value("response", ""), uint32_t(channel_),
             start.value("hmac", 0), mode == 2, auth.value("session", ""),
             auth.value("channelSession", ""), id, start.value("channelSession", "")});
        {
            std::lock_guard lock(stateMutex);
            udpChannels[peerChannel] = {session_, channel_, control};
            // Raised after the entry is in and while the lock is held: a reader that sees the new
            // count must wait for the lock and then copies a map that has the entry.
            ++udpChannelsChanged;
        }
        link.data = [peerChannel](uint16_t flow, uint32_t fragment, const Bytes& payload) {
            return udpPeer->sendFragment(peerChannel, flow, fragment, payload);
        };
    }
    // Last, because the session may use the link as soon as it is attached, so its functions and
    // the UDP peer's entry must be in place.
    generation_ = session_->attach(channel_, std::move(link));
}

// Each pass looks at the counters, lets receive send the outbox and read once, and then takes the
// whole packets out of input_. A packet that is still incomplete stays there until a later pass.
void Connection::carryData() {
    for (;;) {
        if (dropGeneration != drops_)
            return;
        if (shutdownGeneration != shutdowns_) {
            // Takes over the current count instead of adding one, so several shutdown commands
            // between two passes send one packet.
            shutdowns_ = shutdownGeneration;
            if (!send(packet_head(session_->nextControlSequence(), kShutdown)))
                return;
        }
        if (!receive(input_))
            return;
        // Input on a dead link is read and forgotten, so the session does not see it while the
        // connection itself stays open.
        if (linkDead()) {
            input_.clear();
            continue;
        }
        size_t at = 0;
        for (;;) {
            const long used = readPacket(reinterpret_cast<const uint8_t*>(input_.data()) + at,
                                         input_.size() - at);
            if (used < 0)
                return;
            if (used == 0)
                break;
            at += size_t(used);
        }
        // Erased once after the loop, since each erase moves the rest of the buffer to the front.
        input_.erase(0, at);
    }
}

void Connection::carryFrames(const std::string& line) {
    // Position 5 is just behind "GET /". In "GET /abc HTTP/1.1" the next space is at 8, so the
    // token is 3 characters long; without a second space it runs to the end of the line.
    const size_t end = line.find(' ', 5);
    const std::string token = line.substr(5, end == std::string::npos ? end : end - 5);
    ChannelRef ref;
    {
        std::lock_guard lock(stateMutex);
        auto found = tcpChannels.find(token);
        if (found != tcpChannels.end())
            ref = found->second;
    }
    // An unknown token gets the same reply. Its frames are then read, counted and reported, but
    // session_ stays null and they go no further.
    if (!send("HTTP/1.1 201 Created\r\n\r\n"))
        return;
    if (ref.session) {
        session_ = ref.session;
        channel_ = ref.index;
        std::weak_ptr<Outbox> outbox = outbox_;
        auto data = [outbox, numbers = dataSequence_](
                        uint16_t flow, uint32_t fragment,
                        const Bytes& payload) -> std::optional<uint16_t> {
            auto box = outbox.lock();
            const uint16_t sequence = (*numbers)++;
            std::string frame;
            // Unlike a data packet over TLS, a frame has no type, and its payload length comes
            // last, at offset 8.
            put_be16(frame, sequence);
            put_be16(frame, flow);
            put_be32(frame, fragment);
            put_be16(frame, uint16_t(payload.size()));
            frame.append(payload.begin(), payload.end());
            if (!box || !box->push(frame))
                return std::nullopt;
            return sequence;
        };
        // Replaces the link that joinSession attached without data: control packets still go over
        // the TLS connection, data now over this one.
        generation_ = session_->attach(channel_, {ref.control, data});
    }
    while (dropGeneration == drops_ && receive(input_)) {
        size_t at = 0;
        long used = 0;
        while ((used = readFrame(reinterpret_cast<const uint8_t*>(input_.data()) + at,
                                 input_.size() - at)) > 0)
            at += size_t(used);
        if (used < 0)
            return;
        input_.erase(0, at);
    }
}

long Connection::readFrame(const uint8_t* bytes, size_t length) {
    if (length < kFrameHead)
        return 0;
    // A payload of 100 bytes makes a frame of 110. The size is judged before the rest has arrived,
    // so an oversized frame ends the connection at once instead of filling the buffer.
    const size_t size = kFrameHead + be16(bytes + 8);
    if (size > kMaxFrame) {
        emit({{"event", "bad-frame"}, {"size", size}});
        return -1;
    }
    if (length < size)
        return 0;
    const uint16_t sequence = be16(bytes);
    const uint16_t flow = be16(bytes + 2);
    const uint32_t fragment = be32(bytes + 4);
    // Quiet leaves out only the event per frame; the counters for "report" go on.
    if (!quiet)
        emit({{"event", "frame"},
              {"sequence", sequence},
              {"flow", flow},
              {"fragment", fragment},
              {"length", size - kFrameHead}});
    ++tcpFrames;
    if (session_ && acking)
        session_->onData(channel_, sequence, flow, fragment, bytes + kFrameHead, size - kFrameHead);
    return long(size);
}

// The body is a row of groups: channel index, number of ranges, then 3 bytes per range, the first
// number and how many follow it. The bytes 01 01 00 0A 02 acknowledge 10, 11 and 12 on channel 1.
// The channel comes from the body, so one connection can acknowledge for others. A group cut short
// ends the reading.
void Connection::readGroupAck(const uint8_t* body, size_t length) {
    for (size_t at = 0; at + 2 <= length;) {
        const int index = body[at];
        const size_t ranges = body[at + 1];
        at += 2;
        for (size_t k = 0; k < ranges && at + 3 <= length; ++k, at += 3) {
            const uint16_t first = be16(body + at);
            // The end is inclusive, so a count of 0 still acknowledges one number. The index is
            // wider than a byte because with 255 a byte would never pass the end; the cast lets a
            // range run on from 65535 to 0.
            for (uint32_t i = 0; i <= body[at + 2]; ++i)
                session_->onAck(index, uint16_t(first + i));
        }
    }
}

long Connection::readPacket(const uint8_t* bytes, size_t length) {
    if (length < 6)
        return 0;
    // In the same head the sequence is big-endian and the type little-endian.
    const uint16_t sequence = be16(bytes);
    const uint32_t type = le32(bytes + 2);
    // Gives a case its return value: the packet's size once all of it is here, else 0. The cases
    // act only on a size above 0, so a packet that arrives in pieces is handled once, when
    // complete.
    auto whole = [&](size_t size) { return length >= size ? long(size) : 0L; };
    switch (type) {
        case kSslData: {  // channel sequence, flow, payload length, fragment, payload
            if (length < kSslDataHead)
                return 0;
            const size_t size = kSslDataHead + be16(bytes + 10);
            if (length < size)
                return 0;
            // The channel's own data number, which the session gets; it is separate from the
            // control sequence at the start of the packet.
            const uint16_t channelSequence = be16(bytes + 6);
            const uint16_t flow = be16(bytes + 8);
            if (!quiet)
                emit({{"event", "packet"},
                      {"channel", channel_},
                      {"type", 3},
                      {"sequence", channelSequence},
                      {"flow", flow},
                      {"length", size - kSslDataHead}});
            ++tlsPackets;
            if (!tlsData_ && session_) {
                // The client fell back to TLS: the way back follows it.
                tlsData_ = true;
                std::weak_ptr<Outbox> outbox = outbox_;
                // Attaches a complete new link whose data take the TLS way too. Storing the new
                // number keeps the destructor's detach matched to this link.
                generation_ = session_->attach(channel_, {[outbox](std::string bytes) {
                                                              if (auto box = outbox.lock())
                                                                  box->push(bytes);
                                                          },
                                                          tlsData()});
            }
            if (acking)
                session_->onData(channel_, channelSequence, flow, be32(bytes + 12),
                                 bytes + kSslDataHead, size - kSslDataHead);
            return long(size);
        }
        case kAck: {  // count, numbers
            if (length < 8)
                return 0;
            const size_t count = be16(bytes + 6);
            // With 3 numbers the packet takes 8 + 2 * 3 = 14 bytes.
            const long size = whole(8 + 2 * count);
            for (size_t i = 0; size > 0 && i < count; ++i)
                session_->onAck(channel_, be16(bytes + 8 + 2 * i));
            return size;
        }
        case kValuesRequest: {  // index
            if (length < 8)
                return 0;
            const uint16_t index = le16(bytes + 6);
            emit({{"event", "packet"},
                  {"channel", channel_},
                  {"type", 5},
                  {"sequence", sequence},
                  {"index", index}});
            // A description tree, as servers describe their settings.
            const std::string text = json{
                {"server",
                 {{"type", "uint32"},
                  {"value", index},
                  {"description", "Index asked for"},
                  {"readOnly", true}}}}.dump();
            // Goes through the outbox, so it keeps its place among packets that other threads
            // queued and leaves with the next receive.
            queue(settings_packet(session_->nextControlSequence(), kResponse, index, text));
            return 8;
        }
        case kSettings:
        case kResponse: {  // index, text length, text
            if (length < 10)
                return 0;
            const long size = whole(10 + size_t(le16(bytes + 8)));
            // Counted apart from the event below, so a test that silenced the responses still
            // finds their numbers in the report.
            if (size > 0 && type == kResponse) {
                std::lock_guard lock(stateMutex);
                ++responseCounts[le16(bytes + 6)];
            }
            if (size > 0 && !(type == kResponse && quietResponses))
                emit({{"event", type == kSettings ? "settings" : "response"},
                      {"channel", channel_},
                      {"index", le16(bytes + 6)},
                      {"values", json::parse(bytes + 10, bytes + size, nullptr, false)}});
            return size;
        }
        // Both types carry the length of their body behind the head, so one size check serves the
        // two.
        case kGroupAck:
        case kErrorReport: {  // body length, body
            if (length < 8)
                return 0;
            const long size = whole(8 + size_t(le16(bytes + 6)));
            if (size > 0 && type == kGroupAck)
                readGroupAck(bytes + 8, size_t(size) - 8);
            if (size > 0 && type == kErrorReport)
                emit({{"event", "error-report"},
                      {"errors", json::parse(bytes + 8, bytes + size, nullptr, false)}});
            return size;
        }
        // The length of an unknown type cannot be known, so the start of the next packet cannot be
        // found and the connection has to end.
        default:
            emit({{"event", "bad-packet"}, {"type", type}, {"sequence", sequence}});
            return -1;
    }
}

void Connection::run() {
    if (open())
        handshake();
    // Sent for a failed TLS handshake as well; the channel is then still -1. The socket closes
    // after this event, in the destructor.
    emit({{"event", "closed"}, {"channel", channel_}});
}

// The UDP peer's thread's own: its copy of udpChannels by peer channel (null session: none) as of
// the change count `udpChannelsSeen`, and the data packets of the current read burst with the
// sessions they go to.
std::vector<ChannelRef> udpChannelCache;
// Cannot equal the counter, which starts at 0, so the first lookup makes a copy.
uint64_t udpChannelsSeen = UINT64_MAX;
// Holds the sessions for the length of the burst, so that the bare pointers in burstArrivals stay
// valid.
std::vector<std::shared_ptr<Session>> burstSessions;
std::vector<std::pair<Session*, Arrival>> burstArrivals;
std::vector<Arrival> sessionArrivals;

// The pointer it returns goes into the cache and is good only until the next call, which may
// rebuild the cache.
const ChannelRef* udp_channel(int peerChannel) {
    // The count is read before the copy is made. If a channel is added in between, the copy may
    // already have it, and the next call merely copies once more; read the other way round, a
    // change could be missed.
    if (const uint64_t changed = udpChannelsChanged; changed != udpChannelsSeen) {
        std::lock_guard lock(stateMutex);
        udpChannelCache.clear();
        for (const auto& [index, ref] : udpChannels) {
            if (size_t(index) >= udpChannelCache.size())
                udpChannelCache.resize(size_t(index) + 1);
            udpChannelCache[size_t(index)] = ref;
        }
        udpChannelsSeen = changed;
    }
    if (peerChannel < 0 || size_t(peerChannel) >= udpChannelCache.size() ||
        !udpChannelCache[size_t(peerChannel)].session)
        return nullptr;
    return &udpChannelCache[size_t(peerChannel)];
}

// Only collects; the session sees the packets when flush_udp_burst runs. Packets for a channel
// without a session are not even counted, and with acking off they are counted and dropped.
void deliver_udp(int peerChannel, const udppeer::Delivered& packet) {
    const ChannelRef* ref = udp_channel(peerChannel);
    if (ref == nullptr)
        return;
    ++udpPackets;
    if (!acking)
        return;
    // Neighbouring packets mostly share a session, so a look at the last entry usually spares the
    // search; the search keeps each session in the list once.
    if (burstSessions.empty() || burstSessions.back() != ref->session) {
        if (std::find(burstSessions.begin(), burstSessions.end(), ref->session) ==
            burstSessions.end())
            burstSessions.push_back(ref->session);
    }
    burstArrivals.push_back({ref->session.get(),
                             {ref->index, packet.sequence, packet.flow, packet.fragment,
                              packet.payload, packet.length}});
}

// Gives each session its packets of the burst in one call and in the order they came. Clearing the
// lists keeps their memory for the next burst.
void flush_udp_burst() {
    for (const std::shared_ptr<Session>& session : burstSessions) {
        sessionArrivals.clear();
        for (const auto& [to, arrival] : burstArrivals)
            if (to == session.get())
                sessionArrivals.push_back(arrival);
        session->onBurst(sessionArrivals);
    }
    burstSessions.clear();
    burstArrivals.clear();
}

LinkFaults faults_of(const json& command) {
    // A member left out means no such fault, so a "link" command replaces all four settings, and
    // one with just a channel heals it. The defaults also fix the types: 0.0 makes loss a double,
    // where 0 would cut a fraction off.
    LinkFaults f;
    f.delayMs = command.value("delayMs", 0u);
    f.jitterMs = command.value("jitterMs", 0u);
    f.loss = command.value("loss", 0.0);
    f.dead = command.value("dead", false);
    return f;
}

// Values requests for the indexes in turn, all in one write on one channel's control connection,
// as a server that floods the client would send them.
void send_values_burst(const json& command) {
    const std::shared_ptr<Session> session = current_session();
    const json indexes = command.value("indexes", json::array({0xffff}));
    const size_t count = command.value("count", size_t(0));
    if (!session || !indexes.is_array() || indexes.empty())
        return;
    std::string burst;
    // Each request has a 6-byte head and a 2-byte index.
    burst.reserve(count * 8);
    // The indexes repeat in turn: a count of 5 with [1, 2] asks for 1, 2, 1, 2, 1. Every request
    // still gets a sequence number of its own.
    for (size_t i = 0; i < count; ++i) {
        burst += packet_head(session->nextControlSequence(), kValuesRequest);
        put_le16(burst, indexes[i % indexes.size()].get<uint16_t>());
    }
    if (!session->sendControl(command.value("channel", 0), burst))
        emit({{"event", "burst-failed"}, {"channel", command.value("channel", 0)}});
}

// Control packets the test asks the server to send, on every usable channel.
void send_on_request(const std::string& name, const json& command) {
    const std::shared_ptr<Session> session = current_session();
    if (!session)
        return;
    const auto index = uint16_t(command.value("index", 0xffff));
    if (name == "values") {
        std::string packet = packet_head(session->nextControlSequence(), kValuesRequest);
        put_le16(packet, index);
        // One packet with one sequence number goes to the channels, so the client may receive the
        // same request more than once.
        session->broadcast(packet);
    } else if (name == "settings") {
        session->broadcast(settings_packet(session->nextControlSequence(), kSettings, index,
                                           command.value("values", json::object()).dump()));
    } else if (name == "error-report") {
        const std::string text = command.value("errors", json::array()).dump();
        std::string packet = packet_head(session->nextControlSequence(), kErrorReport);
        put_le16(packet, uint16_t(text.size()));
        session->broadcast(packet + text);
    }
}

// Runs on its own thread and answers each line with "done", also one it does not know or cannot
// parse. For "drop" and "shutdown" this means that the counter has changed; the connections act on
// it at their next pass.
void read_commands() {
    std::string line;
    while (std::getline(std::cin, line)) {
        const json command = json::parse(line, nullptr, false);
        const std::string name = command.is_object() ? command.value("cmd", "") : "";
        if (name == "script") {
            std::lock_guard lock(stateMutex);
            // Replaces the whole script, it does not merge. Handshakes that have already made
            // their copy keep the old one.
            script = command.value("script", json::object());
        } else if (name == "ack") {
            acking = command.value("on", true);
        } else if (name == "quiet") {
            quiet = command.value("on", true);
            // Follows "quiet", so turning quiet off brings the response events back as well.
            quietResponses = quiet && command.value("responses", false);
        } else if (name == "drop") {
            ++dropGeneration;
        } else if (name == "shutdown") {
            ++shutdownGeneration;
        } else if (name == "link") {
            if (const std::shared_ptr<Session> session = current_session())
                session->setFaults(command.value("channel", 0), faults_of(command));
        } else if (name == "values" || name == "settings" || name == "error-report") {
            send_on_request(name, command);
        } else if (name == "values-burst") {
            send_values_burst(command);
        } else if (name == "proxy-open") {
            if (const std::shared_ptr<Session> session = current_session())
                ProxyEnd::open(session, command);
        } else if (name == "report") {
            const std::shared_ptr<Session> session = current_session();
            json responses = json::object();
            {
                std::lock_guard lock(stateMutex);
                for (const auto& [index, count] : responseCounts)
                    responses[std::to_string(index)] = count;
            }
            emit({{"event", "report"},
                  {"report", session ? session->report() : json()},
                  {"responses", responses},
                  {"tlsPackets", tlsPackets.load()},
                  {"udpPackets", udpPackets.load()},
                  {"tcpFrames", tcpFrames.load()}});
        }
        emit({{"event", "done"}, {"cmd", name}});
    }
    // Leaves without running static destructors, which would take the maps and mutexes away from
    // the detached threads that are still using them.
    _exit(0);  // the test went away
}

SSL_CTX* make_context(const char* certificate, const char* key) {
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    if (context == nullptr || SSL_CTX_use_certificate_chain_file(context, certificate) != 1 ||
        SSL_CTX_use_PrivateKey_file(context, key, SSL_FILETYPE_PEM) != 1) {
        std::fprintf(stderr, "bondserver: cannot use certificate %s with key %s\n", certificate,
                     key);
        return nullptr;
    }
    return context;
}

// The port goes in and out: 0 lets the system choose, and getsockname reads back what it chose,
// which main then uses for UDP and reports to the test. The tests run in order and stop at the
// first failure; SO_REUSEADDR has to be set before bind to have an effect.
int listen_on(const std::string& host, uint16_t& port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    socklen_t size = sizeof address;
    const int on = 1;
    if (fd < 0 || inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1 ||
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 || listen(fd, 64) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        std::fprintf(stderr, "bondserver: cannot listen on %s: %s\n", host.c_str(),
                     std::strerror(errno));
        return -1;
    }
    port = ntohs(address.sin_port);
    return fd;
}

// Runs a program with its arguments, no shell; true when it ended with 0.
bool run_program(std::vector<std::string> arguments) {
    const pid_t child = fork();
    if (child == 0) {
        // execvp wants writable character pointers with a null at the end; the arguments are a
        // copy of the caller's, so they can be lent out as they are.
        std::vector<char*> argv;
        for (std::string& a : arguments)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        dup2(2, 1);  // standard output carries the events
        execvp(argv[0], argv.data());
        // Reached only when the program could not be started. _exit keeps the child from running
        // the parent's exit handlers or flushing its copied buffers.
        _exit(127);
    }
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

// The server's tun device, packet-information prefix kept, with its address and up. It takes
// offloads as the client's does: a virtio-net header follows the prefix on every read and write,
// reads may bring TCP bursts, which are split, and writes may carry them.
int open_tun(const std::string& name, const std::string& cidr) {
    const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    ifreq request{};
    request.ifr_flags = IFF_TUN | IFF_VNET_HDR;
    // A name has room for IFNAMSIZ - 1 characters; the request starts zeroed, so the copy below
    // stays terminated.
    if (name.size() >= IFNAMSIZ || fd < 0) {
        std::fprintf(stderr, "bondserver: cannot open /dev/net/tun for %s\n", name.c_str());
        return -1;
    }
    std::memcpy(request.ifr_name, name.c_str(), name.size());
    // The steps depend on each other: the device exists once TUNSETIFF succeeds, and only then can
    // the ip commands find it by name. The first failure skips the rest.
    if (ioctl(fd, TUNSETIFF, &request) != 0 ||
        ioctl(fd, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6 | TUN_F_TSO_ECN) != 0 ||
        !run_program({"ip", "addr", "add", cidr, "dev", name}) ||
        !run_program({"ip", "link", "set", name, "up"})) {
        std::fprintf(stderr, "bondserver: cannot set up tun device %s with %s\n", name.c_str(),
                     cidr.c_str());
        ::close(fd);
        return -1;
    }
    return fd;
}

// One read may bring a burst that stands for many packets; next hands them out one by one until it
// returns null. The session is looked up for each read, so traffic moves to a new session at once,
// and without a session it is dropped.
void read_tun() {
    std::vector<uint8_t> buffer(kTunBuffer);
    OffloadedPacket packets;
    for (;;) {
        VnetHeader header;
        const ssize_t n = read_vnet_packet(tunFd, buffer.data(), buffer.size(), header);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        const std::shared_ptr<Session> session = current_session();
        if (!session || !packets.start(header, buffer.data(), size_t(n)))
            continue;
        size_t length = 0;
        while (const uint8_t* packet = packets.next(&length))
            session->onLocalPacket(packet, length);
    }
}

// Copies the pointers first, so the ticks run without stateMutex: they do not hold up connections
// that are joining, and the copies keep the sessions alive meanwhile.
void tick_sessions() {
    std::vector<std::shared_ptr<Session>> all;
    {
        std::lock_guard lock(stateMutex);
        for (const auto& [id, session] : sessions)
            all.push_back(session);
    }
    for (const auto& session : all)
        session->tick();
}

}  // namespace

int main(int argc, char** argv) {
    std::string host = "127.0.0.1";
    std::string tunName;
    std::string tunAddress;
    std::string udpHost;
    uint16_t port = 0;  // 0: any free one
    // Options come in pairs behind the two file names; an unknown one is skipped with its value.
    for (int i = 3; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--listen")
            host = argv[i + 1];
        else if (option == "--udp")
            udpHost = argv[i + 1];
        else if (option == "--port")
            port = uint16_t(std::atoi(argv[i + 1]));
        else if (option == "--tun")
            tunName = argv[i + 1];
        else if (option == "--tun-address")
            tunAddress = argv[i + 1];
    }
    // The program, two files and whole pairs always make an odd count, so an even one means an
    // option without a value. The tun name and its address are useful only together.
    if (argc < 3 || argc % 2 == 0 || tunName.empty() != tunAddress.empty()) {
        std::fprintf(
            stderr,
            "usage: bondserver CERT.pem KEY.pem [--listen ADDRESS] [--port N] [--udp ADDRESS] "
            "[--tun NAME --tun-address CIDR]\n");
        return 2;
    }
    // A client that has closed would otherwise kill the whole server on the next SSL_write; now
    // the write fails and just that connection ends.
    signal(SIGPIPE, SIG_IGN);
    SSL_CTX* context = make_context(argv[1], argv[2]);
    const int listener = context != nullptr ? listen_on(host, port) : -1;
    if (listener < 0)
        return 1;
    if (!tunName.empty() && (tunFd = open_tun(tunName, tunAddress)) < 0)
        return 1;
    Scheduler resends(kResendTick, tick_sessions);
    scheduler = &resends;
    // The data endpoint shares the listener's port number, and its address unless told.
    udppeer::UdpTestPeer udp("/proc/self/ns/net", {udpHost.empty() ? host : udpHost}, port);
    // No UDP is not fatal: udpPeer stays null, the start message names another port, and the
    // "listening" event tells the test.
    if (udp.ready()) {
        udp.deliverTo(deliver_udp);
        udp.afterBurst(flush_udp_burst);
        udpPeer = &udp;
        udpPort = port;
    }
    std::thread(read_commands).detach();
    if (tunFd >= 0)
        std::thread(read_tun).detach();
    // Sent when everything is set up, so the test may connect and give commands as soon as it
    // reads this line.
    emit({{"event", "listening"}, {"port", port}, {"udp", udp.ready()}, {"tun", tunName}});
    for (;;) {
        const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        // Acknowledgements are small writes that must not wait for the client's delayed ACK.
        const int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        // The Connection is made, run and destroyed on its own thread, so a slow handshake holds
        // up no other client. The thread can be detached because the context is never freed.
        std::thread([fd, context] { Connection(fd, context).run(); }).detach();
    }
}
