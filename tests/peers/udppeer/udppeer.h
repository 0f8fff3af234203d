// The UDP side of a test bonding server: answers each channel's handshake token from the address
// and port the client sent it to, checks and records the channel's data datagrams, answers each
// with a datagram of its own, and can tamper with, drop or forge datagrams. It frames, derives
// and checks everything with its own code (sharing only the hash, Poly1305 and OpenSSL
// primitives), so a byte-order slip in the client cannot cancel out against it. It runs on a
// thread of its own inside the network namespace it is given.
#pragma once

#include <netinet/in.h>
#include <openssl/evp.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace udppeer {

using Bytes = std::vector<uint8_t>;

// What the server agreed with one channel in its TLS handshake.
struct ChannelTerms {
    std::string handshakeToken;
    std::string replyToken;
    uint32_t index = 0;
    int hashMode = 0;
    bool encrypted = false;
    std::string clientSession;  // the client's local session and channel session texts
    std::string clientChannelSession;
    std::string serverSession;  // the texts of the server's "start"
    std::string serverChannelSession;
};

struct Received {
    uint16_t sequence;
    uint16_t flow;
    uint32_t fragment;
    uint64_t counter;
    Bytes payload;
};

// A checked data datagram as the delivery sees it: the payload stays in the peer's receive buffer,
// deciphered in place, until the read burst's afterBurst has run.
struct Delivered {
    uint16_t sequence;
    uint16_t flow;
    uint32_t fragment;
    uint64_t counter;
    const uint8_t* payload;
    size_t length;
};

struct Datagram {
    sockaddr_in from;
    Bytes bytes;
};

class UdpTestPeer {
  public:
    static constexpr size_t kMaxDatagram = 2048;
    // Datagrams per receive call, each up to a coalesced buffer of the kernel's receive offload.
    static constexpr size_t kBatch = 64;
    static constexpr size_t kSlotBytes = 65536;

    // Binds `port` on every address (IPv4 texts) and port + 1 on the first, for forged
    // datagrams from a foreign port, all inside the namespace at `namespacePath`.
    UdpTestPeer(const std::string& namespacePath, const std::vector<std::string>& addresses,
                uint16_t port);
    ~UdpTestPeer();
    UdpTestPeer(const UdpTestPeer&) = delete;
    UdpTestPeer& operator=(const UdpTestPeer&) = delete;

    bool ready() const { return ready_; }
    // Index of the channel for later calls.
    int addChannel(const ChannelTerms& terms);

    // Behaviour switches.
    void answerTokens(bool on);
    void echo(bool on);
    // Only counts what arrives (the benchmark's sink): no checks, no answers.
    void sinkOnly(bool on);
    // Hands every data datagram that passed its check to `delivery` (outside the peer's lock, on
    // its thread, once the whole read burst was checked) instead of recording and echoing it.
    using Delivery = std::function<void(int channel, const Delivered& packet)>;
    void deliverTo(Delivery delivery);
    // Runs on the peer's thread after the datagrams of each read burst (one receive call) were
    // handed on, before their buffers take the next.
    void afterBurst(std::function<void()> done);

    // A data datagram to the channel's client address, framed with the server's keys and next
    // send counter; `flipByte` and `flipMask` change it after framing, `foreign` sends it from
    // the foreign port. False before the channel's token came.
    bool sendData(int channel, uint16_t flow, uint32_t fragment, const Bytes& payload,
                  std::optional<size_t> flipByte = {}, uint8_t flipMask = 0, bool foreign = false);
    // A data datagram with the next sequence number; that number, none before the token came.
    std::optional<uint16_t> sendFragment(int channel, uint16_t flow, uint32_t fragment,
                                         const Bytes& payload);
    // Any bytes to the channel's client address.
    bool sendRaw(int channel, const Bytes& bytes);

    // Snapshots.
    std::vector<Received> received(int channel) const;
    // The first 1024 token datagrams.
    std::vector<Datagram> tokenDatagrams() const;
    bool linked(int channel) const;
    sockaddr_in clientAddress(int channel) const;
    size_t rejected(int channel) const;
    uint64_t sinkPackets() const { return sinkPackets_; }
    uint64_t sinkBytes() const { return sinkBytes_; }

  private:
    struct CipherFree {
        void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
    };
    // ChaCha20 keyed once; each datagram sets only its vector.
    using Cipher = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;
    struct Channel {
        ChannelTerms terms;
        std::array<uint8_t, 32> receiveBlock;  // the client's send block
        std::array<uint8_t, 32> sendBlock;
        std::array<uint8_t, 32> receiveKey;
        std::array<uint8_t, 32> sendKey;
        Cipher receiveCipher;
        Cipher sendCipher;
        std::optional<sockaddr_in> client;
        int socket = -1;  // the one the token came in on
        uint64_t receiveCounter = 0;
        uint64_t sendCounter = 0;
        std::vector<Received> received;
        size_t rejected = 0;
    };

    void run(const std::string& namespacePath, const std::vector<std::string>& addresses,
             uint16_t port);
    struct Pending {
        int channel;
        Delivered packet;
    };
    // A data datagram of a known channel, before and after its check.
    struct Unchecked {
        int channel;
        Channel* state;
        sockaddr_in from;
        uint8_t* bytes;
        size_t length;
        std::optional<Delivered> packet;
    };
    // Reads one burst of `socket` and hands it on.
    void receiveBurst(int socket);
    // With mutex_ held: answers a token, or queues a channel's datagram for its check.
    void sort(int socket, const sockaddr_in& from, uint8_t* bytes, size_t length);
    // With mutex_ held: counts, records or queues for the delivery what the check found.
    void record(const Unchecked& checked);
    // Deciphers in place; touches only the channel's receiving half.
    std::optional<Delivered> check(Channel& channel, uint8_t* bytes, size_t length);
    // The datagram, framed with the channel's keys and next send counter, into `out`.
    void frame(Channel& channel, uint16_t flow, uint32_t fragment, const Bytes& payload,
               Bytes& out);

    mutable std::mutex mutex_;
    // Each channel stays where it is, so the receive thread checks without the lock.
    std::vector<std::unique_ptr<Channel>> channels_;
    std::vector<Datagram> tokenDatagrams_;
    std::vector<int> sockets_;
    int foreignSocket_ = -1;
    bool answerTokens_ = true;
    bool echo_ = true;
    Delivery delivery_;
    std::function<void()> afterBurst_;
    // The receive thread's own: buffers, headers and the checked datagrams of one burst.
    Bytes slots_;
    std::vector<Unchecked> unchecked_;
    std::vector<Pending> pending_;
    std::atomic<bool> sinkOnly_{false};
    std::atomic<uint64_t> sinkPackets_{0};
    std::atomic<uint64_t> sinkBytes_{0};
    std::atomic<bool> stop_{false};
    std::atomic<bool> ready_{false};
    std::atomic<bool> done_{false};
    std::thread thread_;
};

}  // namespace udppeer
