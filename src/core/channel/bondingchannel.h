// One link of a bonding tunnel over one local network interface: its control connection and
// data transport, the table of sent packets, the received numbers still to acknowledge, the
// latency, loss and rate estimates, the send budget and the channel's settings. All times are
// microseconds of the tunnel's clock.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "channel/abstractchanneldatatransport.h"
#include "channel/channelhost.h"
#include "channel/channelkeyblock.h"
#include "channel/channelstats.h"
#include "channel/packethash.h"
#include "channel/tunnelcontrolpacket.h"
#include "settings/configurationvalues.h"

class BondingChannelControlConnection;
class EpollSSLSocket;
class TunnelHandshake;

enum ChannelState : int32_t {
    kChannelDisconnected = 0,
    kChannelConnecting = 1,
    kChannelHandshake = 2,
    kChannelHandshake2 = 3,  // reserved: nothing enters it
    kChannelConnected = 4,
    kChannelStalled = 5,
};

// Why the last connect attempt failed (`lastFailure`).
enum ChannelFailure : int32_t {
    kFailureNone = 0,
    kFailureConnection = 1,
    kFailureClosed = 2,
    kFailureSession = 3,
    kFailureHandshake = 4,
    kFailureAuthentication = 5,
    kFailureNegotiation = 6,
    kFailureCertificate = 7,
    kFailureBadResponse = 8,
    kFailureNoInterface = 9,
};

// One entry of the packet table, indexed by the 16-bit channel sequence number.
struct SentPacketSlot {
    enum State : uint32_t {
        kFree = 0,
        kInFlight = 1,
        kAcked = 2,           // with a time sample
        kAckedElsewhere = 3,  // without one: the acknowledgement came through another channel
        kHandedBack = 4,      // given to the tunnel for resending
    };

    uint32_t state = kFree;
    uint16_t flow = 0;
    uint32_t fragment = 0;
    uint64_t sentAt = 0;
};

// One 50 ms step of the rate history.
struct RateHistoryEntry {
    int32_t sent = 0;
    int32_t lost = 0;
    uint64_t latency = 0;
    int32_t packetLimit = 0;
};

const char* channel_state_name(int state);
// The short text of a failure code, shown as the status's "lastError".
const char* tunnel_error_text(int code);

class BondingChannel {
  public:
    static constexpr size_t kPacketTableSize = 65536;
    static constexpr size_t kPendingAckCapacity = 65536;
    // Holds any control packet whose head can be read, so none is ever read out of step.
    static constexpr size_t kControlBufferBytes = TunnelControlPacket::kMaxPacketBytes;
    static constexpr size_t kHistoryEntries = 1200;  // one minute of 50 ms steps
    // Control packets handled per loop pass and connection: the rest of a flood waits, its
    // connection's reading paused, for the next passes.
    static constexpr int kControlPacketsPerPass = 1024;

    BondingChannel(ChannelHost* tunnel, uint32_t index);
    ~BondingChannel();
    BondingChannel(const BondingChannel&) = delete;
    BondingChannel& operator=(const BondingChannel&) = delete;

    ChannelStats* stats() { return &stats_; }
    const ChannelStats* stats() const { return &stats_; }
    // "tunnel/" (or "<Unknown>/") when asked, then the name, the interface or the index.
    std::string displayName(bool withTunnel) const;
    // The override when set, else the tunnel's server host.
    const std::string& serverHost() const;
    // Clears the send window, the pending acknowledgements and the estimates; the packet limit,
    // the send tokens and the other settings stay.
    void resetState();

    // The periodic work, run by the tunnel's tick: pacing, the rate windows and congestion
    // control, the loss sweep and, in states 4 and 5, the pending acknowledgements. Sets
    // `nextTickTime` to when its timed work is next due.
    void tick();
    // Work arrived for the channel (a packet sent or acknowledged, a number to acknowledge, a
    // state change): the tunnel's next pass ticks it.
    void wake() {
        if (!woken) {
            woken = true;
            ++tunnel->wokenChannels;
        }
    }
    bool tickDue(uint64_t now) const { return woken || now >= nextTickTime; }

    // Sends one data packet (flow 0xFFFF: a ping); false when the channel cannot take it now.
    // A forced packet goes out without send tokens.
    bool sendDataPacket(uint16_t flow, uint32_t fragment, const uint8_t* payload, int32_t length,
                        bool forced);
    // One acknowledged number; `withSample` when it came back on this channel.
    void onPacketAcknowledged(uint16_t sequence, bool withSample);
    // Applies one entry of a grouped acknowledgement; bytes used, -1 when it is not this
    // channel's.
    int32_t readGroupAckEntry(const uint8_t* bytes, int32_t available, bool withSample);
    // Appends the pending numbers as one grouped-acknowledgement entry; bytes written.
    int32_t writeGroupAckEntry(uint8_t* buffer, int32_t room);
    // Hands packets given up as lost back to the tunnel and retires acknowledged ones.
    void sweepSendWindow();
    // Records a received number (network byte order) for acknowledgement.
    void queueAck(uint16_t networkSequence);
    // A received data packet whose transport check passed; false when the tunnel refused it.
    bool onDataPacket(uint16_t sequence, uint16_t flow, uint32_t fragment, const uint8_t* payload,
                      size_t length);

    // Control connection (bondingchannelcontrolconnection.cpp): bytes received on it, cut into
    // control packets by the tunnel, and its end.
    void onControlData(const uint8_t* bytes, int length);
    void onControlClosed();
    // Once per pass, from the tunnel's tick: a fresh packet budget; what waited is handled and,
    // when all of it could be, reading goes on.
    void resumeControlRead();

    // Lifecycle (bondingchannellifecycle.cpp). Starts a connection attempt.
    void connect();
    // Changes the state with its side effects: the connected actions on entering 4, the send
    // window sweep on leaving it, and on 0 the end of the connection and its routes.
    void setState(int32_t next);
    // The handshake ended well: its connection becomes the control connection.
    void onControlConnected(EpollSSLSocket& socket);
    // Records and logs a failure code; a code repeated is logged once and every 100th time.
    void reportFailure(int32_t code, const std::string& detail);
    // The transport for a handshake's "transportMode"; false for a mode without one.
    bool createDataTransport(int mode);

    // The tunnel's pass visits the channel while woken or once `nextTickTime` has come.
    bool woken = false;
    uint64_t nextTickTime = 0;

    // Identity and links.
    uint32_t index;
    ChannelHost* tunnel;
    BondingChannelControlConnection* controlConnection = nullptr;  // released by deleteLater
    std::unique_ptr<AbstractChannelDataTransport> dataTransport;
    TunnelHandshake* handshake = nullptr;
    std::string name;
    std::string interface;
    std::string serverHostOverride;
    std::string serverPortOverride;

    // Connection state.
    int32_t state = kChannelDisconnected;
    uint32_t tickCount = 0;
    uint32_t reconnectBackoff = 0;
    int32_t lastFailure = 0;
    int32_t failureRepeats = 0;
    bool routesAdded = false;
    bool sslFallback = false;
    int32_t hashMode = 0;
    PacketHashFunction hashFunction;
    ChannelKeyBlock sendKeyBlock;
    ChannelKeyBlock receiveKeyBlock;
    std::string localChannelSession;
    std::string remoteChannelSession;
    nlohmann::json remoteSettingsValues;
    nlohmann::json remoteSettings;

    // Send window and acknowledgements.
    std::array<SentPacketSlot, kPacketTableSize> packetTable;
    uint64_t sendCounter = 0;  // low 16 bits: the next sequence number
    uint16_t windowTail = 0;   // oldest slot not yet retired
    uint16_t ackedHead = 0;    // one past the newest number acknowledged with a time sample
    uint64_t receiveCounter = 0;
    std::array<uint16_t, kPendingAckCapacity> pendingAcks;  // network byte order
    int32_t pendingAckCount = 0;
    uint16_t lastAckedReceived = 0xFFFF;
    std::array<uint8_t, kControlBufferBytes> controlBuffer;
    int32_t controlBufferFill = 0;
    // Control packets the tunnel may still handle in this pass, and the bytes read after they
    // ran out, which wait behind the buffer's for the next pass.
    int32_t controlPacketBudget = kControlPacketsPerPass;
    std::vector<uint8_t> controlHeld;

    // Estimates and congestion control.
    int32_t sendTokens = 100;
    uint64_t budgetWindowStart = 0;
    uint32_t budgetCredited = 0;
    std::array<RateHistoryEntry, kHistoryEntries> history;
    int32_t historyIndex = 0;
    int32_t minuteSentSum = 0;
    int32_t minuteLostSum = 0;
    int32_t secondSentSum = 0;
    int32_t secondLostSum = 0;
    float lossLastMinute = 0;
    float lossLastSecond = 0;
    uint32_t bandwidthDamping = 0;
    int32_t connectedSeconds = 0;

    // Time stamps.
    uint64_t lastAckTime = 0;
    uint64_t lastReceiveTime = 0;
    uint64_t lastSendTime = 0;
    uint64_t lastDataSendTime = 0;

    // Settings: the channel set and its nested "advancedSettings".
    ConfigurationValues settings;
    ConfigurationValues advancedSettings;
    int32_t priority = 0;
    uint32_t maximumLatency = 1000;  // ms
    uint32_t minBandwidth = 0;       // MBit/s
    uint32_t maxBandwidth = 0;       // MBit/s, 0: no limit
    float maximumPacketloss = 1.0f;
    float packetlossThreshold = 0.1f;
    uint32_t baseLatencyThreshold = 5;  // ms
    uint32_t maxPacketIncrease = 0;     // packets/s, 0: no cap
    int32_t packetLimit = 250;          // packets/s
    bool congestionControl = true;
    float optimalLatencyMultiplier = 2.0f;
    float latencyThresholdMultiplier = 5.0f;
    uint32_t retransmitDelay = 5;  // ms
    bool latencyThrottle = true;
    float bandwidthIncreaseFactor = 1.25f;
    bool lowIdleLatency = false;
    bool latencyFastReduce = false;
    bool earlyStallDetection = true;
    bool quickReconnectOnStall = false;
    uint32_t minRemoteBandwidth = 0;  // MBit/s
    uint32_t maxRemoteBandwidth = 0;  // MBit/s
    bool preferTCP = false;
    bool preferSSL = false;
    bool enabled = true;
    int32_t udpSendBufferSize = -1;  // bytes; 0 or less keeps the system's size
    int32_t udpRecvBufferSize = -1;

  private:
    void stampTimes();
    // The time-out of checkTimeouts, which depends on whether data was sent lately.
    uint64_t timeoutUs() const;
    // When tick() next has timed work: the end of a rate window, the next send token, the loss
    // age of the oldest packet in flight, a stall or a time-out; `now` when it must run again on
    // the next pass (a refused hand-back, acknowledgements that found no room).
    uint64_t nextDueTime() const;
    void runConnectedActions();
    void disconnect();
    void removeRoutes();
    void checkTimeouts();
    void checkEnabled();
    void stepState(bool stepEnded);
    void resendHandshakeToken();
    void stepDisconnected();

    // Received numbers per type-4 acknowledgement packet: small enough that a packet always
    // fits the control connection's buffer whole.
    static constexpr int32_t kAckNumbersPerPacket = 4096;
    static constexpr size_t kAckHeadBytes = TunnelControlPacket::kLengthHeadBytes;

    // The latency marks of congestion control, from the idle latency at the start of a tick.
    struct LatencyMarks {
        float optimal;
        float threshold;
    };

    void registerSettings();

    bool sendOverControl(uint16_t sequence, uint16_t flow, uint32_t fragment,
                         const uint8_t* payload, int32_t length);
    void updateLatency(uint64_t rtt, bool ping);
    void trackVariation(uint64_t rtt);
    uint64_t lossAge() const;
    // How long a packet that nothing has overtaken may wait before it goes to other channels.
    float handBackLimit() const;
    bool handBack(SentPacketSlot& slot, BondingChannel* excluded);
    void advanceTail();
    bool retireOverdue(bool ageTest);
    void handBackOld();
    void handBackAll();
    void sendPendingAcks();
    void countAcknowledged(const uint16_t* numbers, int32_t count);
    void dropPendingAcks(int32_t count);

    LatencyMarks latencyMarks() const;
    int32_t throttledLimit(const LatencyMarks& marks) const;
    uint32_t refillTokens(const LatencyMarks& marks);
    void recordHistory(int32_t limitAtTickStart);
    void reduceToEarlierLimit(const LatencyMarks& marks);
    void controlCongestion(uint32_t budget, const LatencyMarks& marks);
    int32_t raisedLimit(int32_t limit, float factor);
    void applyBandwidthBounds();

    ChannelStats stats_;
    // The host "channel-addroute" named, for the "channel-delroute" that undoes it.
    std::string routeHost_;
    std::array<uint8_t, kAckHeadBytes + 2 * kAckNumbersPerPacket> ackPacket_;
};
