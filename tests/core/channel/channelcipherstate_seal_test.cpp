// The sealed datagrams must be the ones the far end takes: the tag over head and payload in the
// clear, and ChaCha20 over everything behind the clear sequence, as one fresh context per packet
// gives it, however the context is kept between packets.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <string>
#include <vector>

#include "channel/bondingchannel.h"
#include "channel/channelcipherstate.h"
#include "channel/datapacketheader.h"
#include "channel/poly1305.h"
#include "eventloop/epollthread.h"
#include "socket_test_data.h"
#include "tunnel/bondingtunnel.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t kTagBytes = kPoly1305TagSize;
constexpr size_t kClearBytes = kTagBytes + 2;
constexpr size_t kHeadBytes = kTagBytes + DataPacketHeader::kSize;
// Both ends' session texts, the same on either side so that the channel opens what it seals.
constexpr const char* kSession = "local-session";
constexpr const char* kChannelSession = "local-channel-session";

Bytes payload_of(size_t n) {
    const std::string bytes = pattern(n);
    return Bytes(bytes.begin(), bytes.end());
}

// The datagram as the far end expects it, built from scratch with OpenSSL alone: the key is
// SHA-256 of the session texts and the key block's session word, the vector the key block.
Bytes reference(const std::string& texts, const ChannelKeyBlock& block,
                const DataPacketHeader& header, const Bytes& payload) {
    Bytes material(texts.begin(), texts.end());
    material.insert(material.end(), block.bytes, block.bytes + 8);
    uint8_t key[32];
    unsigned keyLength = 0;
    EXPECT_EQ(EVP_Digest(material.data(), material.size(), key, &keyLength, EVP_sha256(), nullptr),
              1);
    Bytes d(kHeadBytes + payload.size());
    header.write(d.data() + kTagBytes);
    std::copy(payload.begin(), payload.end(), d.begin() + long(kHeadBytes));
    poly1305_auth(d.data(), d.data() + kTagBytes, d.size() - kTagBytes, block.bytes);
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    int written = 0;
    EXPECT_EQ(EVP_EncryptInit_ex(context, EVP_chacha20(), nullptr, key, block.bytes), 1);
    EXPECT_EQ(EVP_EncryptUpdate(context, d.data() + kClearBytes, &written, d.data() + kClearBytes,
                                int(d.size() - kClearBytes)),
              1);
    EVP_CIPHER_CTX_free(context);
    return d;
}

// One channel whose receive side holds the keys of its send side, so that it opens what it seals.
class SealFixture : public testing::Test {
  protected:
    void SetUp() override {
        tunnel_.localSession = tunnel_.remoteSession = kSession;
        channel_.hashFunction = packet_hash_sha256;
        channel_.localChannelSession = channel_.remoteChannelSession = kChannelSession;
        channel_.sendKeyBlock.derive(packet_hash_sha256, 2, "session", "channel-session");
        channel_.receiveKeyBlock = channel_.sendKeyBlock;
        ASSERT_TRUE(cipher_.setup());
    }

    // The tag's place filled with stale bytes, as a reused send slot has it.
    Bytes seal(const Bytes& payload, const DataPacketHeader& header) {
        Bytes slot(kHeadBytes + payload.size(), 0xa5);
        header.write(slot.data() + kTagBytes);
        std::copy(payload.begin(), payload.end(), slot.begin() + long(kHeadBytes));
        EXPECT_TRUE(cipher_.seal(slot.data(), slot.size()));
        return slot;
    }

    void nextCounter() {
        const uint64_t counter = channel_.sendKeyBlock.packetCounter();
        cipher_.sent(counter);
        channel_.sendKeyBlock.setPacketCounter(counter + 1);
        channel_.receiveKeyBlock = channel_.sendKeyBlock;
    }

    EPollThread loop_{"main", 5, false};
    BondingTunnel tunnel_{&loop_};
    BondingChannel channel_{&tunnel_, 2};
    ChannelCipherState cipher_{tunnel_, channel_};
};

TEST_F(SealFixture, DatagramsAreTheOnesTheFarEndTakes) {
    const std::string texts = std::string(kSession) + kChannelSession;
    // Around the 64-byte key stream blocks (the six head bytes before the payload shift its start
    // by six) and the longest payload; one context seals them in turn, so a key stream block
    // left part-used must not carry into the next packet.
    for (size_t length : {0, 1, 9, 10, 57, 58, 63, 64, 65, 122, 1476}) {
        const DataPacketHeader header{uint16_t(length * 3), 7, uint32_t(0xa0000000 + length)};
        const Bytes payload = payload_of(length);
        const Bytes expected = reference(texts, channel_.sendKeyBlock, header, payload);
        ASSERT_EQ(seal(payload, header), expected) << "payload length " << length;

        Bytes opened = expected;
        ASSERT_TRUE(cipher_.open(opened.data(), opened.size())) << "payload length " << length;
        EXPECT_EQ(Bytes(opened.begin() + long(kHeadBytes), opened.end()), payload);
        nextCounter();
    }
}

TEST_F(SealFixture, RepeatedCounterIsRefused) {
    const Bytes payload = payload_of(20);
    seal(payload, {1, 0, 0});
    cipher_.sent(channel_.sendKeyBlock.packetCounter());
    Bytes slot(kHeadBytes + payload.size());
    EXPECT_FALSE(cipher_.seal(slot.data(), slot.size()));
}

}  // namespace
