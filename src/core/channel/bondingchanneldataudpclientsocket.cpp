/*
 * Proves the client to the server by token before any data flows on the UDP path. The channel's
 * state decides what a datagram means: during the handshake it can only be the reply token,
 * afterwards it belongs to the transport. A matching reply moves the channel to connected, which
 * switches that path over.
 */
#include "channel/bondingchanneldataudpclientsocket.h"

#include <cstring>

#include "base/log.h"
#include "channel/bondingchannel.h"
#include "channel/bondingchanneldataclientudptransport.h"

BondingChannelDataUDPClientSocket::BondingChannelDataUDPClientSocket(
    EPollThread* thread, BondingChannelDataClientUDPTransport& transport)
    : BondingChannelUDPSocket(thread), transport_(transport) {}

void BondingChannelDataUDPClientSocket::onConnected() {
    BondingChannelUDPSocket::onConnected();
    const std::string& token = transport_.handshakeToken;
    // A failed send is only logged; the channel's step sends the token again while it stays in the
    // handshake.
    if (::send(descriptor_, token.data(), token.size(), MSG_DONTWAIT | MSG_NOSIGNAL) !=
        ssize_t(token.size()))
        LOG(logging::kInfo, "{} could not send the UDP handshake token (errno {})",
            transport_.channel.displayName(true), errno);
}

int BondingChannelDataUDPClientSocket::onPacket(const sockaddr*, socklen_t, uint8_t* bytes,
                                                size_t length) {
    if (transport_.channel.state != kChannelHandshake)
        return transport_.onDataReceived(bytes, length);
    onHandshakeReply(bytes, length);
    return 1;
}

void BondingChannelDataUDPClientSocket::onHandshakeReply(const uint8_t* bytes, size_t length) {
    if (length != kReplyTokenBytes) {
        // Once per transport: a flood of odd datagrams must not become a flood of log lines.
        if (!lengthLogged_)
            LOG(logging::kInfo, "invalid handshake response length");
        lengthLogged_ = true;
        return;
    }
    const std::string& token = transport_.replyToken;
    // The size test keeps memcmp inside the stored token and makes an unset, empty token match
    // nothing.
    if (token.size() < length || std::memcmp(token.data(), bytes, length) != 0)
        return;
    BondingChannel& channel = transport_.channel;
    LOG(logging::kInfo, "{} is now connected", channel.displayName(true));
    channel.setState(kChannelConnected);
    transport_.setSocketBuffers(channel.udpRecvBufferSize, channel.udpSendBufferSize);
}
