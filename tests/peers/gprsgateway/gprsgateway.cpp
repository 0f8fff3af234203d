/*
 * Runs a one-connection TCP server on a background thread and offers helpers to decode what it
 * received. The constructor binds, listens and starts serve(), which takes the login, sends the
 * reply and any flood, then gathers the remaining bytes. That thread and the callers of login()
 * and stream() share login_ and stream_ under mutex_, with changed_ signalling new data. The bytes
 * stay stuffed in stream_; a caller passes them through unstuff_frames() and then
 * decode_gateway_record().
 */
#include "gprsgateway.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace {

constexpr int kPollMilliseconds = 50;
constexpr int kSmallReceiveBuffer = 4096;
constexpr uint8_t kFlag = 0x7E;
constexpr uint8_t kEscape = 0x7D;

uint16_t be16(const uint8_t* at) {
    return static_cast<uint16_t>(at[0] << 8 | at[1]);
}
// The widening to 32 bits comes before the shift, so the high half is not lost: 00 01 00 02 gives
// 0x00010002.
uint32_t be32(const uint8_t* at) {
    return static_cast<uint32_t>(be16(at)) << 16 | be16(at + 2);
}

// Waits until `fd` is readable or the gateway stops; false when stopping.
bool wait_readable(int fd, const std::atomic<bool>& stopping) {
    // The short poll timeout bounds how long a stop goes unnoticed. A hang-up also counts as
    // readable, so the caller's recv() gets to see the end of the connection.
    while (!stopping) {
        struct pollfd readable = {fd, POLLIN, 0};
        if (poll(&readable, 1, kPollMilliseconds) > 0)
            return true;
    }
    return false;
}

}  // namespace

// Fields are read by position, big-endian, and not by overlaying the struct, so host byte order
// and padding play no part. Coordinates are assembled unsigned and then cast, so FF FF FF FF
// becomes -1.
std::optional<GatewayRecord> decode_gateway_record(const std::vector<uint8_t>& payload) {
    if (payload.size() != 24)
        return std::nullopt;
    const uint8_t* p = payload.data();
    return GatewayRecord{be16(p),
                         be16(p + 2),
                         static_cast<int32_t>(be32(p + 4)),
                         static_cast<int32_t>(be32(p + 8)),
                         p[12],
                         p[13],
                         p[14],
                         p[15],
                         p[16],
                         p[17],
                         be16(p + 18),
                         be16(p + 20),
                         {p[22], p[23]}};
}

std::vector<std::vector<uint8_t>> unstuff_frames(const std::string& stream) {
    std::vector<std::vector<uint8_t>> frames;
    std::vector<uint8_t> current;
    bool inFrame = false;
    bool escaped = false;
    for (const char c : stream) {
        const auto byte = static_cast<uint8_t>(c);
        // Flags alternate between opening and closing, so each frame needs two of its own. Bytes
        // between frames are dropped, and a frame still open at the end of the stream is not
        // returned.
        if (byte == kFlag) {
            if (inFrame)
                frames.push_back(current);
            inFrame = !inFrame;
            current.clear();
            escaped = false;
        } else if (byte == kEscape) {
            escaped = true;
        } else if (inFrame) {
            // An escaped byte has bit 5 flipped back: 7D 5E yields 7E, and 7D 5D yields 7D.
            current.push_back(escaped ? byte ^ 0x20 : byte);
            escaped = false;
        }
    }
    return frames;
}

std::string accepting_login_reply(const std::string& date, const std::string& time,
                                  const std::string& dottedAddress) {
    struct in_addr address {};
    if (inet_pton(AF_INET, dottedAddress.c_str(), &address) != 1)
        throw std::invalid_argument("not an IPv4 address: " + dottedAddress);
    return "login ok " + date + time + " " +
           std::string(reinterpret_cast<const char*>(&address.s_addr), 4);
}

GprsGateway::GprsGateway(Behaviour behaviour) : behaviour_(std::move(behaviour)) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (!behaviour_.readAfterLogin) {
        // A small window, so that the relay's socket fills soon.
        const int bytes = kSmallReceiveBuffer;
        // Set before listen(), because the accepted connection takes its buffer size from the
        // listener.
        setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes));
    }
    struct sockaddr_in local {};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    local.sin_port = htons(behaviour_.port);
    socklen_t length = sizeof(local);
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&local), length) < 0 ||
        listen(listener_, 1) < 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&local), &length) < 0)
        throw std::runtime_error("gateway listener failed");
    // Read back from the socket, since with port 0 the kernel picks the number during bind().
    port_ = ntohs(local.sin_port);
    thread_ = std::thread([this] { serve(); });
}

GprsGateway::~GprsGateway() {
    // The order matters: the flag lets serve() leave its loops, the join waits for that, and only
    // then is the listener it may be polling closed.
    stopping_ = true;
    thread_.join();
    close(listener_);
}

int GprsGateway::acceptOne() {
    if (!wait_readable(listener_, stopping_))
        return -1;
    return accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
}

void GprsGateway::serve() {
    const int connection = acceptOne();
    if (connection < 0)
        return;
    char buffer[4096];
    if (wait_readable(connection, stopping_)) {
        // The login line has no end of its own: the first frame flag ends it.
        const ssize_t count = recv(connection, buffer, sizeof(buffer), 0);
        const std::string first(buffer, count > 0 ? static_cast<size_t>(count) : 0);
        const size_t flag = first.find(static_cast<char>(kFlag));
        std::lock_guard<std::mutex> lock(mutex_);
        // Without a flag, find() gives npos and the whole chunk is the login. Otherwise the flag
        // itself goes to stream_, where unstuff_frames() needs it as the opening one.
        login_ = first.substr(0, flag);
        if (flag != std::string::npos)
            stream_ = first.substr(flag);
        changed_.notify_all();
    }
    send(connection, behaviour_.reply.data(), behaviour_.reply.size(), MSG_NOSIGNAL);
    const std::string flood(behaviour_.floodBytes, 'x');
    send(connection, flood.data(), flood.size(), MSG_NOSIGNAL);
    while (behaviour_.readAfterLogin && wait_readable(connection, stopping_)) {
        const ssize_t count = recv(connection, buffer, sizeof(buffer), 0);
        if (count <= 0)
            break;
        std::lock_guard<std::mutex> lock(mutex_);
        stream_.append(buffer, static_cast<size_t>(count));
        changed_.notify_all();
    }
    // Holds the connection open until the destructor runs, so the peer sees no close from this
    // side, even when nothing is being read.
    while (!stopping_)
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollMilliseconds));
    close(connection);
}

std::string GprsGateway::login(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, timeout, [this] { return !login_.empty(); });
    return login_;
}

std::string GprsGateway::stream(size_t frames, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The whole stream is decoded again at each wake-up, so a frame split over several receives
    // counts once its closing flag is in.
    changed_.wait_for(lock, timeout, [&] { return unstuff_frames(stream_).size() >= frames; });
    return stream_;
}
