// The host-wide home of the tunnels: the tun device they share, the packet cache their flows
// take buffers from, the optional de-jitter cache, and the list of tunnels that live in it. Runs
// on one event-loop thread; only changes of the tunnel list take its mutex.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "settings/configurationvalues.h"
#include "tunnel/fragmentbuffer.h"

class BondingTunnel;
class BondingTunnelDevice;
class EPollThread;
class PacketDejitter;

class TunnelEnvironment {
  public:
    static constexpr uint32_t kDefaultPacketCacheSize = 40960;

    // Opens the tun device and applies `settings` at local access; the caches are sized by the
    // first tick.
    TunnelEnvironment(EPollThread* thread, const nlohmann::json& settings);
    ~TunnelEnvironment();
    TunnelEnvironment(const TunnelEnvironment&) = delete;
    TunnelEnvironment& operator=(const TunnelEnvironment&) = delete;

    // After every pass of the loop: applies changed cache sizes, ticks every tunnel, then
    // releases the de-jittered packets that are due.
    void tick();

    bool addTunnel(BondingTunnel* tunnel);
    bool removeTunnel(BondingTunnel* tunnel);

    // One received packet, prefix included: written at once, or queued when a de-jitter cache
    // exists and `delayMs` is 0 or more. True also when the cache had to drop the packet.
    bool deliverPacket(const uint8_t* data, size_t length, int delayMs);

    EPollThread* eventThread() const { return thread_; }
    BondingTunnelDevice* tunDevice() const { return device_.get(); }
    PacketCache& packetCache() { return packetCache_; }
    // nullptr while "dejitterCacheSize" is 0.
    PacketDejitter* dejitterCache() const { return dejitter_.get(); }
    ConfigurationValues& settings() { return settings_; }
    // The first one receives every packet read from the tun device.
    const std::vector<BondingTunnel*>& tunnels() const { return tunnels_; }

    // Where connections that the far end opens through the proxy leave from: an interface
    // name and an address text, empty for any.
    std::string outputInterface;
    std::string outputIp;
    // The unit's own service ports (control link, web interface), which the far end may not
    // have the proxy connect to; none when unset.
    std::function<std::vector<uint16_t>()> ownServicePorts;

  private:
    void applyCacheSizes();

    EPollThread* thread_;
    std::mutex listMutex_;
    std::vector<BondingTunnel*> tunnels_;
    std::unique_ptr<BondingTunnelDevice> device_;
    PacketCache packetCache_;
    std::unique_ptr<PacketDejitter> dejitter_;
    uint32_t packetCacheSize_ = kDefaultPacketCacheSize;
    uint32_t dejitterCacheSize_ = 0;
    ConfigurationValues settings_;
};
