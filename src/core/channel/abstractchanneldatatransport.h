// What every data transport of a channel offers: plain UDP with a packet hash, encrypted UDP
// with a Poly1305 tag, TCP frames. The channel owns its transport and hands it each data
// packet; the transport checks and strips its framing on receipt and hands the packet back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class BondingChannel;
class ChannelHost;

// The handshake's "transportMode" numbers.
enum class TransportMode : int {
    Udp = 0,
    Tcp = 1,
    EncryptedUdp = 2,
};

// Largest payload behind the header: a 1500-byte datagram less its 8-byte hash or 16-byte tag,
// and a 2000-byte TCP frame less its head.
constexpr size_t kUdpMaxPayload = 1484;
constexpr size_t kEncryptedUdpMaxPayload = 1476;
constexpr size_t kTcpMaxReceivedPayload = 1990;

class AbstractChannelDataTransport {
  public:
    explicit AbstractChannelDataTransport(BondingChannel& owner) : channel(owner) {}
    virtual ~AbstractChannelDataTransport() = default;
    AbstractChannelDataTransport(const AbstractChannelDataTransport&) = delete;
    AbstractChannelDataTransport& operator=(const AbstractChannelDataTransport&) = delete;

    // Starts the connection, bound to the named local interface.
    virtual void connect(const std::string& interfaceName, ChannelHost& tunnel) = 0;
    // True when all bytes were taken.
    virtual bool sendRaw(const uint8_t* bytes, size_t length) = 0;
    // Frames and sends one data packet; false when refused or not written. The channel has
    // stored its send counter in its send key block before the call.
    virtual bool sendDataPacket(uint16_t sequence, uint16_t flowIndex, uint32_t fragment,
                                const uint8_t* payload, size_t length) = 0;
    virtual void close() = 0;
    // Writes out what is queued; the tunnel's tick calls it in the pass that queued it.
    virtual void flush() = 0;
    // Something queued could not be written yet and waits for the next flush.
    virtual bool hasQueued() const { return false; }
    // One received datagram, which the transport may change in place (decryption). 0 makes the
    // socket stop reading for the current readiness event, anything else goes on.
    virtual int onDataReceived(uint8_t* bytes, size_t length) = 0;
    // Sizes of 0 or less leave that buffer alone.
    virtual void setSocketBuffers(int receiveSize, int sendSize) = 0;

    BondingChannel& channel;
    // The handshake's "response" and "handshake" texts: UDP sends the handshake token first and
    // waits for the reply token; TCP puts the reply token into its request path.
    std::string replyToken;
    std::string handshakeToken;
};
