#include "channel/bondingchannelcontrolconnection.h"

#include "channel/bondingchannel.h"

namespace {

constexpr int kWriteErrorType = 1;

}  // namespace

BondingChannelControlConnection::BondingChannelControlConnection(BondingChannel& owner)
    : EpollSSLSocket(owner.tunnel->eventThread(), nullptr, -1, false), channel(owner) {}

bool BondingChannelControlConnection::sendControlPacket(const uint8_t* bytes, int length,
                                                        bool flush) {
    if (bytes == nullptr) {
        onWritable();
        return true;
    }
    if (descriptor() == -1 || writePending() || bufferedBytes() + length > kBufferBytes)
        return false;
    if (write(reinterpret_cast<const char*>(bytes), length, flush) == length)
        return true;
    channel.tunnel->addError(kWriteErrorType, "Write error", false);
    if (descriptor() != -1)
        close();
    return false;
}

void BondingChannelControlConnection::onData(const char* data, int length) {
    // Control packets are not read yet.
    (void)data;
    (void)length;
}
