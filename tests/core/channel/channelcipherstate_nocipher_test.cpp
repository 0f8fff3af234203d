// Without a ChaCha20 implementation (OpenSSL loads only its base provider here) the encrypted
// transport reports why and does not start, instead of sending with a context it could not make.
#include <gtest/gtest.h>

#include <cstdlib>

#include "channel/bondingchannel.h"
#include "channel/bondingchannelclientcryptotransport.h"
#include "channel/bondingchanneldataudpclientsocket.h"
#include "eventloop/epollthread.h"
#include "log_capture.h"
#include "tunnel/bondingtunnel.h"

namespace {

// Before OpenSSL reads its configuration, which it does on first use.
const bool kConfigured = setenv("OPENSSL_CONF", BASE_PROVIDER_ONLY_CONF, 1) == 0;

TEST(ChannelCipherState, ContextThatCannotBeMadeStopsTheTransport) {
    ASSERT_TRUE(kConfigured);
    EPollThread loop{"main", 5, false};
    BondingTunnel tunnel(&loop);
    tunnel.udpHost = "127.0.0.1";
    tunnel.udpPort = "9";
    BondingChannel channel(&tunnel, 0);
    channel.hashFunction = packet_hash_sha256;
    ASSERT_TRUE(channel.createDataTransport(int(TransportMode::EncryptedUdp)));
    auto& transport = static_cast<BondingChannelClientCryptoTransport&>(*channel.dataTransport);
    LogCapture log;
    transport.connect("", tunnel);
    EXPECT_TRUE(log.contains("could not set up the ChaCha20 contexts"));
    EXPECT_FALSE(transport.cipher().ready());
    EXPECT_FALSE(transport.socket().connecting());
    channel.state = kChannelConnected;
    const uint8_t payload[8] = {};
    EXPECT_FALSE(channel.sendDataPacket(1, 0, payload, sizeof payload, true));
}

}  // namespace
