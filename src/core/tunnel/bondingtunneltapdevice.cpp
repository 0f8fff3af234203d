/*
 * Feeds frames from the tap's queues into the owning tunnel's onLocalPacket, with one member
 * buffer as the read space for every queue.
 */
#include "tunnel/bondingtunneltapdevice.h"

#include "tunnel/bondingtunnel.h"

BondingTunnelTapDevice::BondingTunnelTapDevice(BondingTunnel* tunnel)
    : EpollTuntap(tunnel->eventThread(), true), tunnel_(tunnel) {}

void BondingTunnelTapDevice::onQueueEvent(const epoll_event& event, size_t queue) {
    drain(event, queue, buffer_.data(),
          [this](const uint8_t* data, size_t length) { tunnel_->onLocalPacket(data, length); });
}
