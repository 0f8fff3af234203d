// One tunnel session as the test server keeps it: the client's channels, the flows in both
// directions and the faults injected per link. Every entry point takes the session's lock; the
// links it calls must only queue bytes, never call back.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "flowstream.h"
#include "scheduler.h"
#include "tunnel/coalescedburst.h"

namespace bondserver {

// What the server does to one link's data packets, both ways.
struct LinkFaults {
    uint32_t delayMs = 0;
    uint32_t jitterMs = 0;  // up to this much more, drawn per packet: reorders the link
    double loss = 0;        // share of packets dropped
    bool dead = false;      // nothing in or out, the control connection included
};

// How the server reaches one channel of the client.
struct ChannelLink {
    // Bytes for the control connection, queued.
    std::function<void(std::string)> control;
    // One data packet on the channel's transport (type 3 on the control connection in TLS
    // fallback); the channel sequence number it went out with, none when it could not.
    using Data = std::function<std::optional<uint16_t>(uint16_t flow, uint32_t fragment,
                                                       const Bytes& payload)>;
    Data data;
};

// A data packet of the client as a read burst brings it; the payload stays valid until the
// burst has been taken.
struct Arrival {
    int index;
    uint16_t sequence;
    uint16_t flow;
    uint32_t fragment;
    const uint8_t* payload;
    size_t length;
};

class Session {
  public:
    using Emit = std::function<void(nlohmann::json)>;

    // `start` is the message that opened the session; packets of the IP flows go to `tunFd`
    // (none: -1).
    Session(std::string id, const nlohmann::json& start, int tunFd, Scheduler& scheduler,
            Emit emit);

    const std::string& id() const { return id_; }

    // The channel's connection from now on; the number ends it in detach.
    uint64_t attach(int index, ChannelLink link);
    void detach(int index, uint64_t generation);
    bool dead(int index);
    void setFaults(int index, const LinkFaults& faults);
    // Records of the flows first .. first + count - 1 go to `handler` from now on.
    void setFlowHandler(uint16_t first, uint16_t count, RecordHandler handler);

    // A data packet of the client on channel `index`, from any transport, acknowledged and
    // written on at once.
    void onData(int index, uint16_t sequence, uint16_t flow, uint32_t fragment,
                const uint8_t* payload, size_t length);
    // The data packets of one read burst under one lock: their acknowledgements and the IP
    // packets they complete wait for the burst's end, so that it is answered with one packet per
    // channel and its TCP segments reach the tun device as one.
    void onBurst(std::span<const Arrival> arrivals);
    // The client acknowledged a data packet that the server sent on channel `index`.
    void onAck(int index, uint16_t sequence);
    // A packet read from the tun device, prefix included.
    void onLocalPacket(const uint8_t* packet, size_t length);
    // Records of a proxy flow or any other flow, as a flow handler writes them back.
    void writeRecord(uint16_t flow, uint16_t tag, const uint8_t* payload, size_t length);
    // Waits, at most `longest`, while `limit` or more fragments are out unacknowledged or flow
    // `flow` has sent `span` or more fragments past its oldest unacknowledged one: a sender of
    // records without congestion control of its own keeps to this window, and the client's
    // receive backlog never holds more than the span behind a lost fragment.
    void waitForWindow(uint16_t flow, size_t limit, uint32_t span,
                       std::chrono::milliseconds longest);
    // Resends what the client did not acknowledge in time.
    void tick();

    uint16_t nextControlSequence();
    // A control packet on every usable channel.
    void broadcast(const std::string& packet);
    // Control bytes on one channel's connection, queued whole; false when it has none.
    bool sendControl(int index, const std::string& bytes);
    nlohmann::json report();

  private:
    using Clock = Scheduler::Clock;
    struct Sent {
        uint16_t flow;
        uint32_t fragment;
        Bytes payload;
        Clock::time_point at;
    };
    struct Channel {
        ChannelLink link;
        uint64_t generation = 0;
        bool attached = false;
        LinkFaults faults;
        std::map<uint16_t, Sent> inFlight;
        std::vector<Sent> lostOut;  // dropped by the link's loss before they went out
        std::vector<uint16_t> heldAcks;
        Clock::time_point lastAck;
        uint64_t resent = 0;
        uint64_t dropped = 0;
    };

    // A data packet that its link's delay holds back.
    struct Delayed {
        Clock::time_point due;
        uint64_t order;  // of arrival, so that equal times keep it
        int index;
        uint16_t sequence;
        uint16_t flow;
        uint32_t fragment;
        Bytes payload;
        bool operator>(const Delayed& other) const {
            return due != other.due ? due > other.due : order > other.order;
        }
    };

    static std::vector<Sent> takeOutstanding(Channel& channel);
    // Fragments out and not yet acknowledged on all channels, lost ones included.
    size_t outstanding() const;
    // Fragments of `flow` sent since its oldest unacknowledged one.
    uint32_t span(uint16_t flow) const;
    // One data packet (mutex_ held); with `holdAck` its acknowledgement and the IP packets it
    // completes wait for flushAll.
    void take(int index, uint16_t sequence, uint16_t flow, uint32_t fragment,
              const uint8_t* payload, size_t length, bool holdAck);
    void deliver(int index, uint16_t sequence, uint16_t flow, uint32_t fragment,
                 const uint8_t* payload, size_t length, bool holdAck);
    // Writes the held IP packets and sends the held acknowledgements, one packet per channel.
    void flushAll();
    // Holds a data packet back for `wait`; the packets then due are delivered together, as the
    // end of a read burst delivers them (mutex_ held).
    void hold(int index, uint16_t sequence, uint16_t flow, uint32_t fragment,
              const uint8_t* payload, size_t length, Clock::duration wait);
    void deliverDue();
    // A delivery job at `due` unless one comes no later.
    void armDelivery(Clock::time_point due);
    void acknowledge(Channel& channel, uint16_t sequence, bool holdAck);
    void flushAcks(Channel& channel);
    FlowReassembly* reassembly(uint16_t flow);
    void writeToTun(const uint8_t* packet, size_t length);
    // Queues the IP packets gathered into a burst (mutex_ held).
    void flushTun();
    // Queues one write of the tun device (mutex_ held).
    void writeTunPacket(const uint8_t* packet, size_t length,
                        const uint8_t (&vnetHeader)[VnetHeader::kBytes]);
    // Writes what was queued, after letting go of `lock` (on mutex_): the kernel's TCP receive,
    // which a write runs, then holds back no other thread's acknowledgements or packets.
    void writeQueued(std::unique_lock<std::mutex>& lock);
    // Sends one fragment on a usable channel other than `avoid` if there is one.
    void transmit(uint16_t flow, uint32_t fragment, Bytes payload, int avoid);
    void sendOn(int index, uint16_t flow, uint32_t fragment, Bytes payload);
    bool usable(const Channel& channel, Clock::time_point now) const;
    static uint32_t latencyMs(const Channel& channel);
    Clock::duration resendAfter(const Channel& channel) const;
    Clock::duration delay(Channel& channel);

    std::string id_;
    uint16_t ipFlows_;
    uint16_t allFlows_;
    size_t fragmentSize_;
    int tunFd_;
    Scheduler& scheduler_;
    Emit emit_;
    std::mutex mutex_;
    std::condition_variable acknowledged_;
    std::map<int, Channel> channels_;
    uint64_t generations_ = 0;
    int nextChannel_ = 0;
    uint16_t controlSequence_ = 0;
    std::map<uint16_t, std::unique_ptr<FlowReassembly>> reassemblies_;
    std::map<uint16_t, FlowWriter> writers_;
    std::map<uint16_t, Clock::time_point> lastPacket_;
    std::map<uint16_t, RecordHandler> handlers_;
    std::mt19937 random_{std::random_device{}()};
    struct TunWrite {
        uint8_t header[VnetHeader::kBytes];
        Bytes bytes;
    };
    // Writes of the tun device queued under mutex_, the first `tunQueued_` of `tunQueue_`; the
    // entries keep their buffers for the next ones.
    std::vector<TunWrite> tunQueue_;
    size_t tunQueued_ = 0;
    // Taken before mutex_ is let go and held over the writes, so that they keep their order.
    std::mutex tunMutex_;
    std::vector<TunWrite> tunWriting_;  // guarded by tunMutex_
    std::atomic<uint64_t> tunWrites_{0};
    // TCP segments of one conversation, written to the tun device as one burst when a read
    // burst or a delivery ends: the kernel then takes them up its stack as one.
    std::unique_ptr<CoalescedBurst> tunBurst_ = std::make_unique<CoalescedBurst>();
    uint64_t tunReads_ = 0;
    std::priority_queue<Delayed, std::vector<Delayed>, std::greater<>> delayed_;
    uint64_t delayedOrder_ = 0;
    std::optional<Clock::time_point> deliveryArmed_;  // the earliest delivery job pending
    uint64_t invalidFlow_ = 0;
};

}  // namespace bondserver
