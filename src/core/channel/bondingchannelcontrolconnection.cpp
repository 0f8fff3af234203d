#include "channel/bondingchannelcontrolconnection.h"

#include <algorithm>
#include <cstring>

#include "base/log.h"
#include "channel/bondingchannel.h"

namespace {

constexpr int kWriteErrorType = 1;
constexpr int kBufferCapacity = int(BondingChannel::kControlBufferBytes);

// Counts the read as under way for as long as it runs.
struct ReadScope {
    explicit ReadScope(ChannelHost& tunnel) : host(tunnel) { ++host.controlReadDepth; }
    ~ReadScope() { --host.controlReadDepth; }
    ReadScope(const ReadScope&) = delete;
    ReadScope& operator=(const ReadScope&) = delete;
    ChannelHost& host;
};

// The read must not go on: the connection closed under it, or a shutdown notice ended it.
struct ControlRead {
    BondingChannel& channel;
    const int descriptor = channel.controlConnection->descriptor();

    bool ended() const {
        return channel.tunnel->remoteShutdownPending ||
               channel.controlConnection->descriptor() != descriptor;
    }
    int readPackets(const uint8_t* bytes, int length) const {
        return channel.tunnel->processControlPackets(channel, bytes, length);
    }
};

// Bytes of a packet that cannot be held can only be read out of step: the connection ends.
void close_on_overflow(BondingChannel& channel, int bytes) {
    LOG(logging::kError, "{} Internal Error: control packet too big, {} bytes buffered",
        channel.displayName(true), bytes);
    channel.controlBufferFill = 0;
    channel.controlConnection->closeIfOpen();
}

// This pass's packet budget is spent: the bytes wait, and no more are read until the next pass.
void hold(BondingChannel& channel, const uint8_t* bytes, int length) {
    channel.controlHeld.insert(channel.controlHeld.end(), bytes, bytes + length);
    channel.controlConnection->pauseReading(true);
}

bool budget_spent(const BondingChannel& channel) {
    return channel.controlPacketBudget <= 0;
}

// Reads the whole packets at the front of the channel's buffer and moves the rest to its start;
// -1 when the read ended the connection, which empties the buffer.
int read_buffered(const ControlRead& read) {
    BondingChannel& channel = read.channel;
    const int consumed = read.readPackets(channel.controlBuffer.data(), channel.controlBufferFill);
    if (read.ended()) {
        channel.controlBufferFill = 0;
        return -1;
    }
    channel.controlBufferFill -= consumed;
    std::memmove(channel.controlBuffer.data(), channel.controlBuffer.data() + consumed,
                 size_t(channel.controlBufferFill));
    return consumed;
}

// Whole packets are read where they arrived; only an incomplete tail is kept.
void read_in_place(const ControlRead& read, const uint8_t* bytes, int length) {
    BondingChannel& channel = read.channel;
    const int consumed = read.readPackets(bytes, length);
    if (read.ended())
        return;
    const int rest = length - consumed;
    if (budget_spent(channel)) {
        hold(channel, bytes + consumed, rest);
        return;
    }
    if (rest > kBufferCapacity) {
        close_on_overflow(channel, rest);
        return;
    }
    std::memcpy(channel.controlBuffer.data(), bytes + consumed, size_t(rest));
    channel.controlBufferFill = rest;
}

}  // namespace

BondingChannelControlConnection::BondingChannelControlConnection(BondingChannel& owner)
    : EpollSSLSocket(owner.tunnel->eventThread(), nullptr, -1, false), channel(owner) {}

bool BondingChannelControlConnection::sendControlPacket(const uint8_t* bytes, int length,
                                                        bool flush) {
    if (bytes == nullptr) {
        onWritable();
        return true;
    }
    if (descriptor() == -1 || writePending() || length < 0 ||
        length > kBufferBytes - bufferedBytes())
        return false;
    if (write(reinterpret_cast<const char*>(bytes), length, flush) == length)
        return true;
    channel.tunnel->addError(kWriteErrorType, "Write error", false);
    closeIfOpen();
    return false;
}

void BondingChannelControlConnection::closeIfOpen() {
    if (descriptor() != -1)
        close();
}

void BondingChannelControlConnection::onEvent(const epoll_event& event) {
    if (detached_)
        return;
    EpollSSLSocket::onEvent(event);
    channel.tunnel->afterControlRead();
}

void BondingChannelControlConnection::onWritable() {
    if (detached_)
        return;
    EpollSSLSocket::onWritable();
    channel.tunnel->afterControlRead();
}

void BondingChannelControlConnection::onData(const char* data, int length) {
    if (detached_)
        return;
    channel.onControlData(reinterpret_cast<const uint8_t*>(data), length);
}

void BondingChannelControlConnection::onClosed() {
    if (detached_)
        return;
    channel.onControlClosed();
}

void BondingChannel::onControlData(const uint8_t* bytes, int length) {
    if (length <= 0)
        return;
    lastAckTime = tunnel->now;
    wake();
    if (state == kChannelStalled) {
        state = kChannelConnected;
        tunnel->nextRebuildTime = 0;
    }
    const ReadScope scope(*tunnel);
    const ControlRead read{*this};
    if (read.ended()) {
        controlBufferFill = 0;
        return;
    }
    if (!controlHeld.empty() || budget_spent(*this)) {
        hold(*this, bytes, length);  // behind what waits already
        return;
    }
    int offset = 0;
    while (controlBufferFill > 0 && offset < length) {
        const int taken = std::min(length - offset, kBufferCapacity - controlBufferFill);
        std::memcpy(controlBuffer.data() + controlBufferFill, bytes + offset, size_t(taken));
        controlBufferFill += taken;
        offset += taken;
        const int consumed = read_buffered(read);
        if (consumed < 0)
            return;
        if (budget_spent(*this)) {
            hold(*this, bytes + offset, length - offset);
            return;
        }
        if (consumed <= 0) {
            if (controlBufferFill == kBufferCapacity)
                close_on_overflow(*this, controlBufferFill);
            return;
        }
    }
    if (offset < length)
        read_in_place(read, bytes + offset, length - offset);
}

void BondingChannel::resumeControlRead() {
    controlPacketBudget = kControlPacketsPerPass;
    if (!controlConnection->readingPaused())
        return;
    if (controlBufferFill > 0) {
        const ReadScope scope(*tunnel);
        if (read_buffered(ControlRead{*this}) < 0 || budget_spent(*this))
            return;
    }
    std::vector<uint8_t> held;
    held.swap(controlHeld);
    onControlData(held.data(), int(held.size()));
    if (!budget_spent(*this))
        controlConnection->pauseReading(false);
}

// The channel disconnects; nothing it buffered of the old connection is read again.
void BondingChannel::onControlClosed() {
    controlBufferFill = 0;
    controlHeld.clear();
    if (state != kChannelDisconnected && state != kChannelHandshake)
        LOG(logging::kInfo, "{} Connection closed", displayName(true));
    setState(kChannelDisconnected);
}
