// Two ends of the transparent proxy in one process: a tunnel whose factories build proxy flows
// that record the proxy packets they receive, and the hand-over that carries one flow's stream
// fragments to the other flow's receiver, acknowledging what it took.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tunnel/bondingproxyclientflow.h"
#include "tunnel/bondingproxyserverflow.h"
#include "tunnel/bondingtunnel.h"

struct ProxyRecord {
    uint16_t flags;
    uint16_t tag;
    size_t dataBytes;
};

template <typename Base>
class RecordingProxyFlow : public Base {
  public:
    using Base::Base;

    bool onPacket(const uint8_t* packet, size_t length, uint16_t tag) override {
        if (length >= kProxyFlagsBytes)
            received.push_back({load_proxy_flags(packet), tag, length - kProxyFlagsBytes});
        return Base::onPacket(packet, length, tag);
    }

    // Received packets for `tag` that carry `flag` (0: data packets).
    size_t count(uint16_t flag, uint16_t tag) const {
        size_t n = 0;
        for (const ProxyRecord& r : received)
            n += r.tag == tag && (flag == 0 ? r.flags == 0 && r.dataBytes > 0 : (r.flags & flag));
        return n;
    }

    std::vector<ProxyRecord> received;
};

using RecordingClientFlow = RecordingProxyFlow<BondingProxyClientFlow>;
using RecordingServerFlow = RecordingProxyFlow<BondingProxyServerFlow>;

class ProxyTestTunnel : public BondingTunnel {
  public:
    // One proxy flow of each kind behind one IP flow.
    ProxyTestTunnel(EPollThread* thread, PacketCache* cache) : BondingTunnel(thread, cache) {
        name = "proxytest";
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
