/*
 * Holds what the tunnels of a host share and drives them from tick. Changed settings are noticed
 * there and resize the caches before the tunnels run. Received packets enter through
 * deliverPacket, which writes them to the device or queues them for de-jittering; the release at
 * the end of a tick writes those that are due. The tunnel list holds plain pointers and does not
 * own the tunnels.
 */
#include "tunnel/tunnelenvironment.h"

#include <algorithm>
#include <exception>

#include "base/log.h"
#include "base/utilities.h"
#include "tunnel/bondingtunnel.h"
#include "tunnel/bondingtunneldevice.h"
#include "tunnel/packetdejitter.h"

// The device receives this object while the packet cache, de-jitter cache and settings, declared
// after it, are not constructed yet, so its constructor must not use them.
TunnelEnvironment::TunnelEnvironment(EPollThread* thread, const nlohmann::json& settings)
    : thread_(thread), device_(std::make_unique<BondingTunnelDevice>(this)) {
    settings_.addUint32(&packetCacheSize_, "packetCacheSize",
                        "Total packet cache size for this environment", kMaskAll);
    settings_.addUint32(&dejitterCacheSize_, "dejitterCacheSize",
                        "Total dejitter cache size for this environment", kMaskAll);
    settings_.setValues(settings, kAccessLocal);
    // The first tick sizes the caches whatever the document held.
    settings_.changed = true;
}

// The tunnels are gone by now; queued de-jitter packets are discarded, not written.
TunnelEnvironment::~TunnelEnvironment() = default;

void TunnelEnvironment::tick() {
    if (settings_.changed) {
        // Cleared whether or not the resize succeeds: a refused size is tried again only after the
        // flag is next set.
        settings_.changed = false;
        applyCacheSizes();
    }
    // By index: a tunnel's tick may add a tunnel.
    for (size_t i = 0; i < tunnels_.size(); ++i)
        tunnels_[i]->tick();
    if (dejitter_)
        dejitter_->release(static_cast<uint64_t>(monotonic_us()));
}

void TunnelEnvironment::applyCacheSizes() {
    if (packetCache_.size() != packetCacheSize_) {
        if (packetCache_.resize(packetCacheSize_))
            LOG(logging::kInfo, "Environment: Resized packet cache to {} packets",
                packetCacheSize_);
        else
            LOG(logging::kWarning,
                "Environment: Could not set packet cache to {}. Current size is {}",
                packetCacheSize_, packetCache_.size());
    }
    if (dejitterCacheSize_ == 0) {
        // Packets still queued are dropped with the cache, and later ones go straight to the
        // device.
        dejitter_.reset();
        return;
    }
    if (!dejitter_)
        dejitter_ = std::make_unique<PacketDejitter>(device_.get());
    if (dejitter_->size() != dejitterCacheSize_ && !dejitter_->resize(dejitterCacheSize_))
        LOG(logging::kWarning,
            "Environment: Could not set dejitter cache to {}. Current size is {}",
            dejitterCacheSize_, dejitter_->size());
}

bool TunnelEnvironment::addTunnel(BondingTunnel* tunnel) {
    std::lock_guard lock(listMutex_);
    tunnels_.push_back(tunnel);
    return true;
}

bool TunnelEnvironment::removeTunnel(BondingTunnel* tunnel) {
    std::lock_guard lock(listMutex_);
    auto it = std::find(tunnels_.begin(), tunnels_.end(), tunnel);
    // The last tunnel fills the gap, so order is not kept: removing A from A, B, C leaves C, B,
    // and C becomes the first tunnel.
    if (it != tunnels_.end()) {
        *it = tunnels_.back();
        tunnels_.pop_back();
        return true;
    }
    try {
        LOG(logging::kError, "Environment Released tunnel {} that is not in global list",
            tunnel->name);
    } catch (const std::exception&) {
        LOG(logging::kError, "Environment: Released tunnel thats missing in list");
    }
    return false;
}

bool TunnelEnvironment::deliverPacket(const uint8_t* data, size_t length, int delayMs) {
    // The sign is tested before the cast, as -1 would turn into a huge delay that insert cuts to
    // 1023 ms. A delay of 0 is queued too, which keeps the packet behind held ones of its
    // conversation.
    if (delayMs >= 0 && dejitter_) {
        dejitter_->insert(data, length, static_cast<uint32_t>(delayMs));
        return true;
    }
    return device_->writePacket(data, length);
}
