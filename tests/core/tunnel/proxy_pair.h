// Two ends of the transparent proxy in one process: a tunnel whose factories build proxy flows
// that record the proxy packets they receive, and the hand-over that carries one flow's stream
// fragments to the other flow's receiver, acknowledging what it took.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tunnel/bondingproxyclientflow.h"
#include "tunnel/bondingproxyserverflow.h"
#include "tunnel/bondingtunnel.h"

struct ProxyRecord {
    uint16_t flags;
    uint16_t tag;
    size_t dataBytes;
};

// Received packets for `tag` that carry `flag` (0: data packets).
inline size_t count_records(const std::vector<ProxyRecord>& records, uint16_t flag, uint16_t tag) {
    size_t n = 0;
    for (const ProxyRecord& r : records)
        n += r.tag == tag && (flag == 0 ? r.flags == 0 && r.dataBytes > 0 : (r.flags & flag) != 0);
    return n;
}

template <typename Base>
class RecordingProxyFlow : public Base {
  public:
    using Base::Base;

    bool onPacket(const uint8_t* packet, size_t length, uint16_t tag) override {
        if (length >= kProxyFlagsBytes)
            received.push_back({load_proxy_flags(packet), tag, length - kProxyFlagsBytes});
        return Base::onPacket(packet, length, tag);
    }

    size_t count(uint16_t flag, uint16_t tag) const { return count_records(received, flag, tag); }

    std::vector<ProxyRecord> received;
};

using RecordingClientFlow = RecordingProxyFlow<BondingProxyClientFlow>;
using RecordingServerFlow = RecordingProxyFlow<BondingProxyServerFlow>;

// The far end as a plain flow: it keeps every proxy packet it receives and answers nothing.
class ProxyPacketSink : public PacketFlow {
  public:
    ProxyPacketSink(FlowGroup& group, BondingTunnel& tunnel, PacketCache& cache)
        : PacketFlow(0, group, tunnel, cache, 0, 12000, BondingProxyFlow::kReceiveLookahead,
                     BondingProxyFlow::kLargestRecordBytes) {}

    int kind() const override { return kProxyFlow; }
    bool onPacket(const uint8_t* packet, size_t length, uint16_t tag) override {
        if (length < kProxyFlagsBytes)
            return false;
        received.push_back({load_proxy_flags(packet), tag, length - kProxyFlagsBytes});
        data[tag].append(reinterpret_cast<const char*>(packet) + kProxyFlagsBytes,
                         length - kProxyFlagsBytes);
        return true;
    }
    size_t count(uint16_t flag, uint16_t tag) const { return count_records(received, flag, tag); }

    std::vector<ProxyRecord> received;
    // Per tag: the data of every packet (an Open's destination included), in order.
    std::map<uint16_t, std::string> data;
};

class ProxyTestTunnel : public BondingTunnel {
  public:
    // One proxy flow of each kind behind one IP flow; their backlogs hold `queueLength`.
    ProxyTestTunnel(EPollThread* thread, PacketCache* cache, uint32_t queueLength = 12000)
        : BondingTunnel(thread, cache) {
        name = "proxytest";
        maxFlowQueueLength = queueLength;
        ipFlowCount = 1;
        proxyFlowCount = 1;
        reverseProxy = true;
        resetSession();
    }

    std::unique_ptr<BondingProxyClientFlow> createProxyClientFlow(uint16_t index,
                                                                  BondingQoSGroup& group,
                                                                  uint32_t queueLength) override {
        return std::make_unique<RecordingClientFlow>(index, group, *this, *packetCache(),
                                                     queueLength);
    }
    std::unique_ptr<BondingProxyServerFlow> createProxyServerFlow(uint16_t index,
                                                                  BondingQoSGroup& group,
                                                                  uint32_t queueLength) override {
        return std::make_unique<RecordingServerFlow>(index, group, *this, *packetCache(),
                                                     queueLength);
    }

    RecordingClientFlow& client() {
        return static_cast<RecordingClientFlow&>(*proxyClientFlows().at(0));
    }
    RecordingServerFlow& server() {
        return static_cast<RecordingServerFlow&>(*proxyServerFlows().at(0));
    }
};

// Every fragment `from` has to send, into `to`; one the receiver refuses is sent again later.
inline void carry(Flow& from, Flow& to) {
    from.flush();
    while (std::optional<FragmentView> fragment = from.nextFragment()) {
        if (!to.receiver().receive(fragment->number, fragment->data, fragment->length)) {
            from.undoSend(fragment->number);
            break;
        }
        from.sender().acknowledge(fragment->number);
    }
    from.sender().release();
}

inline void carry_both(Flow& a, Flow& b) {
    carry(a, b);
    carry(b, a);
}
