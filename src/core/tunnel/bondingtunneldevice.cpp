#include "tunnel/bondingtunneldevice.h"

#include "tunnel/bondingtunnel.h"
#include "tunnel/tunnelenvironment.h"

BondingTunnelDevice::BondingTunnelDevice(TunnelEnvironment* environment)
    : EpollTuntap(environment->eventThread(), false), environment_(environment) {}

void BondingTunnelDevice::onQueueEvent(const epoll_event& event, size_t queue) {
    drain(event, queue, buffer_.data(), [this](const uint8_t* data, size_t length) {
        // Without a tunnel the packet is dropped; the queue must still be drained.
        const auto& tunnels = environment_->tunnels();
        if (!tunnels.empty())
            tunnels.front()->onLocalPacket(data, length);
    });
}
