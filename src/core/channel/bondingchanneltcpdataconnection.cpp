/*
 * Takes one TCP connection from the upgrade request to framed data. Once connected it writes a GET
 * request with the transport's reply token, collects the reply head in a fixed buffer and, on the
 * expected status, tells the transport. Later bytes are cut into frames and passed to the
 * transport, and the same buffer keeps an unfinished frame between reads. A call into the
 * transport can close or detach this connection, so the reading code checks for both before it
 * goes on.
 */
#include "channel/bondingchanneltcpdataconnection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "base/httpmessage.h"
#include "base/log.h"
#include "channel/bondingchanneltcpdatatransport.h"

namespace {

constexpr std::string_view kHeadEnd = "\r\n\r\n";
constexpr char kUpgradedStatus[] = "201";
// Enough of a refused reply to see what answered; the rest is not worth a log line.
constexpr size_t kLoggedReplyBytes = 256;

// Whole frame size, with the payload length big-endian in bytes 8 and 9: 0x05 and 0xdc mean 1500
// payload bytes and a frame of 1510. The field can announce up to 65545 in total, so callers check
// the result against kMaxFrameBytes.
size_t frame_bytes(const uint8_t* head) {
    return BondingChannelTCPDataTransport::kFrameHeadBytes + (size_t(head[8]) << 8 | head[9]);
}

// A reply is the server's text: control bytes and bytes above ASCII are shown as \xHH, so that
// they cannot forge or garble log lines.
std::string escaped(const uint8_t* bytes, size_t length) {
    static constexpr char kHex[] = "0123456789abcdef";
    // Taken before the clamp below, which would hide that bytes were left out. The limit counts
    // input bytes: 256 of them can grow to 1024 characters when each needs a four-character
    // escape.
    const bool cut = length > kLoggedReplyBytes;
    length = std::min(length, kLoggedReplyBytes);
    std::string text;
    text.reserve(length);
    for (size_t i = 0; i < length; ++i) {
        const uint8_t c = bytes[i];
        if (c == '\r') {
            text += "\\r";
        } else if (c == '\n') {
            text += "\\n";
        } else if (c == '\\') {
            text += "\\\\";
        } else if (c < 0x20 || c > 0x7e) {
            text += "\\x";
            text += kHex[c >> 4];
            text += kHex[c & 0xf];
        } else {
            text += char(c);
        }
    }
    if (cut)
        text += "...";
    return text;
}

std::string escaped(const std::string& text) {
    return escaped(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

}  // namespace

BondingChannelTCPDataConnection::BondingChannelTCPDataConnection(
    EPollThread* thread, BondingChannelTCPDataTransport& transport)
    : EpollSocket(thread, -1), transport_(&transport) {}

void BondingChannelTCPDataConnection::onConnected() {
    const int on = 1;
    if (setsockopt(descriptor_, SOL_SOCKET, SO_DEBUG, &on, sizeof on) != 0)
        LOG(logging::kInfo, "setsockopt failed #{}", errno);
    // Each flush is sent at once: with Nagle's algorithm a frame shorter than a segment waits for
    // the peer's delayed acknowledgement of the one before, the channel reads that wait as
    // latency, and its congestion control throttles the link down to a crawl.
    if (setsockopt(descriptor_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0)
        LOG(logging::kInfo, "setsockopt TCP_NODELAY failed #{}", errno);
    // The same object can be connected again after a close; bytes left from an earlier stream
    // would be taken for the start of this reply.
    held_ = 0;
    upgraded_ = false;
    if (transport_ == nullptr)
        return;
    HTTPMessage request;
    request.method = "GET";
    request.version = "HTTP/1.1";
    request.path = "/" + transport_->replyToken;
    request.headers = {{"Connection", "Upgrade"},
                       {"Host", host()},
                       {"Upgrade", "--Tarvik-Tunnel-TCP"},
                       {"Version", "0100"}};
    const std::string text = request.toRequestText();
    write(text.data(), int(text.size()), true);
}

void BondingChannelTCPDataConnection::onConnectFailed() {
    LOG(logging::kInfo, "connect failed!");
}

void BondingChannelTCPDataConnection::onClosed() {
    held_ = 0;
    upgraded_ = false;
    if (transport_ != nullptr)
        transport_->onConnectionClosed();
}

void BondingChannelTCPDataConnection::onData(const char* data, int length) {
    if (transport_ == nullptr || length <= 0)
        return;
    const auto* bytes = reinterpret_cast<const uint8_t*>(data);
    if (upgraded_)
        readFrames(bytes, size_t(length));
    else
        readReply(bytes, size_t(length));
}

void BondingChannelTCPDataConnection::readReply(const uint8_t* bytes, size_t length) {
    const size_t before = held_;
    // held_ is below kBufferBytes here, since a full buffer without a head end closes the
    // connection further down. Bytes beyond take are read after the upgrade.
    const size_t take = std::min(length, kBufferBytes - held_);
    memcpy(buffer_.data() + held_, bytes, take);
    held_ += take;
    // The end may straddle the previous read.
    const std::string_view seen(reinterpret_cast<const char*>(buffer_.data()), held_);
    // Up to three bytes of the four-byte end may already be held. With 100 bytes held before, the
    // search starts at 97; below three it starts at 0, so the subtraction cannot wrap.
    const size_t overlap = kHeadEnd.size() - 1;
    const size_t end = seen.find(kHeadEnd, before < overlap ? 0 : before - overlap);
    if (end == std::string_view::npos) {
        if (held_ < kBufferBytes)
            return;
        LOG(logging::kInfo, "TCP Handshake failed: reply head longer than {} bytes: {}",
            kBufferBytes, escaped(buffer_.data(), held_));
        close();
        return;
    }
    const size_t headBytes = end + kHeadEnd.size();
    if (!acceptReply(headBytes))
        return;
    // What followed the head is the first frame data; it moves off the buffer the frames use.
    std::array<uint8_t, kBufferBytes> behind;
    const size_t behindBytes = held_ - headBytes;
    memcpy(behind.data(), buffer_.data() + headBytes, behindBytes);
    held_ = 0;
    readFrames(behind.data(), behindBytes);
    // Bytes that did not fit the buffer come after those that did. A first read of 3000 bytes with
    // a 150-byte head gives 1850 bytes from behind, then the remaining 1000.
    if (descriptor_ != -1 && transport_ != nullptr && take < length)
        readFrames(bytes + take, length - take);
}

bool BondingChannelTCPDataConnection::acceptReply(size_t headBytes) {
    const char* head = reinterpret_cast<const char*>(buffer_.data());
    HTTPHeaders reply;
    std::string status;
    std::string reason;
    if (!parse_http_head(reply, head, head + headBytes, status, reason)) {
        LOG(logging::kInfo, "Got bad TCP response {}", escaped(buffer_.data(), held_));
        close();
        return false;
    }
    if (status != kUpgradedStatus) {
        LOG(logging::kInfo, "TCP Handshake failed: {}: {}", escaped(status), escaped(reason));
        LOG(logging::kInfo, "{}", escaped(buffer_.data(), held_));
        close();
        return false;
    }
    // Set before the transport is told, so that packets the channel sends from within the state
    // change pass the upgraded() check.
    upgraded_ = true;
    transport_->onUpgraded();
    return descriptor_ != -1 && transport_ != nullptr;
}

void BondingChannelTCPDataConnection::readFrames(const uint8_t* bytes, size_t length) {
    if (held_ > 0 && !completeHeldFrame(bytes, length))
        return;
    constexpr size_t kHead = BondingChannelTCPDataTransport::kFrameHeadBytes;
    while (length >= kHead) {
        const size_t frame = frame_bytes(bytes);
        if (frame > BondingChannelTCPDataTransport::kMaxFrameBytes) {
            refuseFrame(frame);
            return;
        }
        if (length < frame)
            break;
        if (!deliver(bytes, frame))
            return;
        bytes += frame;
        length -= frame;
    }
    // Less than one frame is left, so at most 1999 bytes, which fit. Of 3500 bytes holding
    // 1510-byte frames, two are delivered in place and 480 bytes wait here for the next read.
    memcpy(buffer_.data(), bytes, length);
    held_ = length;
}

bool BondingChannelTCPDataConnection::completeHeldFrame(const uint8_t*& bytes, size_t& length) {
    constexpr size_t kHead = BondingChannelTCPDataTransport::kFrameHeadBytes;
    // The frame's length is known only with all ten head bytes. With 4 held, 6 are taken first; a
    // read that brings fewer leaves the head to grow further.
    if (held_ < kHead) {
        const size_t take = std::min(kHead - held_, length);
        memcpy(buffer_.data() + held_, bytes, take);
        held_ += take;
        bytes += take;
        length -= take;
        if (held_ < kHead)
            return false;
    }
    const size_t frame = frame_bytes(buffer_.data());
    if (frame > BondingChannelTCPDataTransport::kMaxFrameBytes) {
        refuseFrame(frame);
        return false;
    }
    // The subtraction cannot wrap: readFrames holds back less than a whole frame, and a head just
    // completed is kHead bytes, the smallest frame. That one takes 0 more bytes and is delivered
    // at once.
    const size_t take = std::min(frame - held_, length);
    memcpy(buffer_.data() + held_, bytes, take);
    held_ += take;
    bytes += take;
    length -= take;
    if (held_ < frame)
        return false;
    held_ = 0;
    return deliver(buffer_.data(), frame);
}

// A refused frame is only not acknowledged (the peer resends it); the stream stays in step, so
// the connection goes on.
bool BondingChannelTCPDataConnection::deliver(const uint8_t* frame, size_t length) {
    transport_->processFrame(frame, length);
    return descriptor_ != -1 && transport_ != nullptr;
}

// After an impossible length the start of the next frame cannot be found, so the connection is
// closed, unlike after a packet the channel merely refuses.
void BondingChannelTCPDataConnection::refuseFrame(size_t frameBytes) {
    LOG(logging::kError, "Got invalid tcp data packet! ({} bytes announced, at most {})",
        frameBytes, BondingChannelTCPDataTransport::kMaxFrameBytes);
    held_ = 0;
    close();
}
