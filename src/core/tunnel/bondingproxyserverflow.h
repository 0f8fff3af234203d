// The end of the proxy where connections end: an Open from the far end becomes a session that
// connects to the destination it names, bound to the environment's output interface and
// address, and confirms with an Open once connected. Only an IPv4 destination of the unit's
// choosing is connected: the record must be 16 bytes and the destination allowed.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>

#include "tunnel/bondingproxyflow.h"

class EPollThread;

class BondingProxyServerFlow : public BondingProxyFlow {
  public:
    // Copies the environment's "outputInterface" and resolves its "outputIp".
    BondingProxyServerFlow(uint16_t index, FlowGroup& group, BondingTunnel& tunnel,
                           PacketCache& cache, uint32_t queueLength);
    ~BondingProxyServerFlow() override = default;

    BondingProxySession* openSession(const uint8_t* destination, size_t length,
                                     uint16_t index) override;

    EPollThread* thread() const { return thread_; }
    const std::string& outputInterface() const { return outputInterface_; }
    // Null without an output address.
    const sockaddr* outputAddress() const {
        return outputAddressLength_ > 0 ? reinterpret_cast<const sockaddr*>(&outputAddress_)
                                        : nullptr;
    }
    socklen_t outputAddressLength() const { return outputAddressLength_; }

  private:
    EPollThread* thread_;
    std::string outputInterface_;
    sockaddr_storage outputAddress_{};
    socklen_t outputAddressLength_ = 0;
};
