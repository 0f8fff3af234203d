/*
 * Turns the channel's data packets into length-prefixed frames on a TCP connection and hands
 * received frames back to the channel. Sending through sendDataPacket works only after the
 * connection has reported the upgrade and while the write queue has room. In the other direction
 * the connection calls in with whole frames and with its upgrade and close, which become channel
 * state changes. The transport's own close() and destructor raise no such change.
 */
#include "channel/bondingchanneltcpdatatransport.h"

#include "base/log.h"
#include "channel/bondingchannel.h"
#include "channel/bondingchanneltcpdataconnection.h"
#include "channel/datapacketheader.h"

namespace {

constexpr int kQueueFullVerbosity = 1;

}  // namespace

BondingChannelTCPDataTransport::BondingChannelTCPDataTransport(BondingChannel& owner)
    : AbstractChannelDataTransport(owner),
      connection_(new BondingChannelTCPDataConnection(owner.tunnel->eventThread(), *this)) {}

BondingChannelTCPDataTransport::~BondingChannelTCPDataTransport() {
    // Detached first, so that the close cannot call back into a transport being destroyed. The
    // connection may itself be on the call stack, hence deleteLater instead of delete.
    connection_->detach();
    connection_->close();
    connection_->deleteLater();
}

void BondingChannelTCPDataTransport::connect(const std::string& interfaceName,
                                             ChannelHost& tunnel) {
    connection_->setInterfaceName(interfaceName);
    connection_->connect(tunnel.serverHost, tunnel.serverPort);
}

bool BondingChannelTCPDataTransport::sendRaw(const uint8_t* bytes, size_t length) {
    return connection_->write(reinterpret_cast<const char*>(bytes), int(length), false) ==
           int(length);
}

bool BondingChannelTCPDataTransport::sendDataPacket(uint16_t sequence, uint16_t flowIndex,
                                                    uint32_t fragment, const uint8_t* payload,
                                                    size_t length) {
    if (!connection_->upgraded())
        return false;
    const size_t frame = kFrameHeadBytes + length;
    // A 1400-byte payload makes a 1410-byte frame, so it is refused if more than 64126 bytes are
    // still queued after the extra write below.
    if (connection_->queuedBytes() + frame > kMaxQueuedBytes) {
        // The kernel may have room for what the tick queued so far.
        connection_->onWritable();
        if (connection_->queuedBytes() + frame > kMaxQueuedBytes) {
            if (!queueFullLogged_)
                LOG(kQueueFullVerbosity, "{} TCP write queue full ({} bytes queued)",
                    channel.displayName(true), connection_->queuedBytes());
            queueFullLogged_ = true;
            return false;
        }
    }
    queueFullLogged_ = false;
    uint8_t head[kFrameHeadBytes];
    DataPacketHeader{sequence, flowIndex, fragment}.write(head);
    // Big-endian, as frame_bytes reads it: 1400 is 0x0578, so 0x05 and then 0x78.
    head[8] = uint8_t(length >> 8);
    head[9] = uint8_t(length);
    const int headBytes = int(kFrameHeadBytes);
    if (connection_->write(reinterpret_cast<const char*>(head), headBytes, false) != headBytes)
        return false;
    return length == 0 || connection_->write(reinterpret_cast<const char*>(payload), int(length),
                                             false) == int(length);
}

void BondingChannelTCPDataTransport::close() {
    closing_ = true;
    connection_->close();
    closing_ = false;
}

void BondingChannelTCPDataTransport::flush() {
    connection_->onWritable();
}

int BondingChannelTCPDataTransport::processFrame(const uint8_t* frame, size_t length) {
    // The connection passes only whole frames, so length is at least kFrameHeadBytes and the
    // subtraction below cannot wrap; a bare head gives an empty payload.
    const DataPacketHeader header = DataPacketHeader::read(frame);
    if (channel.onDataPacket(header.sequence, header.flowIndex, header.fragment,
                             frame + kFrameHeadBytes, length - kFrameHeadBytes))
        return 1;
    LOG(logging::kInfo, "Could not process data packet");
    return 0;
}

void BondingChannelTCPDataTransport::onUpgraded() {
    LOG(logging::kInfo, "{} is now connected (TCP)", channel.displayName(true));
    channel.setState(kChannelConnected);
}

void BondingChannelTCPDataTransport::onConnectionClosed() {
    if (!closing_ && channel.state != kChannelDisconnected)
        channel.setState(kChannelDisconnected);
}
