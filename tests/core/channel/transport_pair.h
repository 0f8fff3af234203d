// Two channels whose keys mirror each other (one's send texts are the other's receive texts),
// each with a real transport on a loopback UDP socket connected to the other's. The loop is not
// started: a test reads a socket by handing it a readable event itself.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "channel/bondingchannel.h"
#include "channel/bondingchannelclientcryptotransport.h"
#include "channel/bondingchanneldataclientudptransport.h"
#include "channel/bondingchanneldataudpclientsocket.h"
#include "eventloop/epollthread.h"
#include "tunnel/bondingtunnel.h"
#include "udp_path_name.h"

class CountingTunnel : public BondingTunnel {
  public:
    using BondingTunnel::BondingTunnel;
    bool deliverToFlow(uint16_t, uint32_t fragment, const uint8_t*, size_t length) override {
        ++delivered;
        lastFragment = fragment;
        lastLength = length;
        return accept;
    }
    uint64_t delivered = 0;
    uint32_t lastFragment = 0;
    size_t lastLength = 0;
    bool accept = true;
};

struct TransportPair : ::testing::Test {
    using Path = BondingChannelUDPSocket::Path;

    // Mode 0 plain, 2 encrypted; `path` caps both sockets' paths.
    void build(int transportMode, int hashMode, Path path) {
        for (int side = 0; side < 2; ++side) {
            auto& t = *tunnels[size_t(side)];
            t.localSession = side == 0 ? "client-session" : "server-session";
            t.remoteSession = side == 0 ? "server-session" : "client-session";
            channels[size_t(side)] = std::make_unique<BondingChannel>(&t, 3);
            BondingChannel& c = *channels[size_t(side)];
            c.localChannelSession = side == 0 ? "client-channel" : "server-channel";
            c.remoteChannelSession = side == 0 ? "server-channel" : "client-channel";
            c.hashFunction = select_packet_hash(hashMode);
            c.sendKeyBlock.derive(c.hashFunction, 3, t.localSession, c.localChannelSession);
            c.receiveKeyBlock.derive(c.hashFunction, 3, t.remoteSession, c.remoteChannelSession);
            c.state = kChannelConnected;
            ASSERT_TRUE(c.createDataTransport(transportMode));
            // The keys as connect makes them; the socket comes below instead of a connect.
            if (transportMode == int(TransportMode::EncryptedUdp)) {
                auto& sealed = static_cast<BondingChannelClientCryptoTransport&>(*c.dataTransport);
                ASSERT_TRUE(sealed.cipher().setup());
            }
        }
        int fds[2];
        sockaddr_in addresses[2];
        for (int side = 0; side < 2; ++side) {
            fds[side] = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            addresses[side] = {};
            addresses[side].sin_family = AF_INET;
            addresses[side].sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ASSERT_EQ(bind(fds[side], reinterpret_cast<sockaddr*>(&addresses[side]),
                           sizeof addresses[side]),
                      0);
            socklen_t length = sizeof addresses[side];
            getsockname(fds[side], reinterpret_cast<sockaddr*>(&addresses[side]), &length);
        }
        for (int side = 0; side < 2; ++side) {
            const sockaddr_in& other = addresses[1 - side];
            ASSERT_EQ(::connect(fds[side], reinterpret_cast<const sockaddr*>(&other), sizeof other),
                      0);
            transport(side).socket().limitPath(path);
            ASSERT_TRUE(transport(side).socket().assignSocket(fds[side]));
            transport(side).socket().preparePaths();
        }
    }

    BondingChannelDataClientUDPTransport& transport(int side) {
        return static_cast<BondingChannelDataClientUDPTransport&>(
            *channels[size_t(side)]->dataTransport);
    }

    bool send(int side, uint32_t fragment, size_t length, uint16_t flow = 1) {
        BondingChannel& c = *channels[size_t(side)];
        std::vector<uint8_t> payload(length, uint8_t(fragment));
        return c.sendDataPacket(flow, fragment, payload.data(), int32_t(length), true);
    }

    // Reads whatever waits at the side's socket.
    void receive(int side) { transport(side).socket().onEvent(epoll_event{EPOLLIN, {}}); }

    // The next datagram as it arrives at the side's socket, without taking it.
    std::vector<uint8_t> peek(int side) {
        std::vector<uint8_t> bytes(2048);
        const ssize_t n = recv(transport(side).socket().descriptor(), bytes.data(), bytes.size(),
                               MSG_PEEK | MSG_DONTWAIT);
        bytes.resize(n > 0 ? size_t(n) : 0);
        return bytes;
    }

    // Injects bytes at the side's socket as if they came from its peer.
    void inject(int side, const std::vector<uint8_t>& bytes) {
        ASSERT_EQ(::send(transport(1 - side).socket().descriptor(), bytes.data(), bytes.size(), 0),
                  ssize_t(bytes.size()));
    }

    void drop(int side) {
        uint8_t bytes[2048];
        recv(transport(side).socket().descriptor(), bytes, sizeof bytes, MSG_DONTWAIT);
    }

    ~TransportPair() override {
        for (auto& c : channels)
            c.reset();
    }

    EPollThread loop{"main", 5, false};
    std::unique_ptr<CountingTunnel> tunnels[2] = {std::make_unique<CountingTunnel>(&loop),
                                                  std::make_unique<CountingTunnel>(&loop)};
    std::unique_ptr<BondingChannel> channels[2];
};

// A test name for a transport mode and a hash mode, such as "encrypted_blake3".
inline std::string transport_case_name(int transportMode, int hashMode) {
    static const char* const kHashes[] = {"sha256", "blake256", "blake3",
                                          "none",   "simple",   "poly1305"};
    const std::string transport =
        transportMode == int(TransportMode::EncryptedUdp) ? "encrypted" : "udp";
    if (hashMode < 0 || hashMode >= int(std::size(kHashes)))
        return transport + "_hash" + std::to_string(hashMode);
    return transport + "_" + kHashes[hashMode];
}
