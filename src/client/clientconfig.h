// The control target "tunnel": every configuration and query of the client tunnel, from the
// command file and the local control link, one JSON request in and one reply text out. It holds
// the presets, the packet hash mode given to the channels it creates and the transparent proxy's
// listener.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <string>

#include "process/abstractconfighandler.h"
#include "tunnelpresets.h"

class BondingChannel;
class BondingClientTunnel;
class BondingProxyListener;
class EpollTuntap;
class MainClientThread;

class ClientConfig : public AbstractConfigHandler {
  public:
    // Every caller with a write bit.
    static constexpr uint32_t kAccess = 63;
    static constexpr const char* kDefaultTunnelPreset = "bonding";
    static constexpr int64_t kMinPacketSize = 500;   // bytes
    static constexpr int64_t kMaxPacketSize = 1400;  // bytes

    // Loads "presets.json" beside the executable; the hash mode follows the global flags.
    explicit ClientConfig(MainClientThread* mainThread);
    ~ClientConfig() override;

    std::string handleCommand(const nlohmann::json& request, uint32_t level) override;

    const TunnelPresets& presets() const { return presets_; }
    int32_t hashMode() const { return hashMode_; }

  private:
    using Action = std::string (ClientConfig::*)(const nlohmann::json& request, uint32_t level);
    struct ActionEntry {
        const char* name;
        Action run;
    };
    static const ActionEntry kActions[];

    // Tunnel actions (clientconfig.cpp).
    std::string quickSetup(const nlohmann::json& request, uint32_t level);
    std::string setMeta(const nlohmann::json& request, uint32_t level);
    std::string addServer(const nlohmann::json& request, uint32_t level);
    std::string setIfname(const nlohmann::json& request, uint32_t level);
    std::string enableLayer2(const nlohmann::json& request, uint32_t level);
    std::string enableProxy(const nlohmann::json& request, uint32_t level);
    std::string create(const nlohmann::json& request, uint32_t level);
    std::string setPreset(const nlohmann::json& request, uint32_t level);
    std::string disallowSwap(const nlohmann::json& request, uint32_t level);
    std::string updatePacketSize(const nlohmann::json& request, uint32_t level);
    std::string get(const nlohmann::json& request, uint32_t level);
    std::string set(const nlohmann::json& request, uint32_t level);
    std::string setRemote(const nlohmann::json& request, uint32_t level);
    std::string setUserConfig(const nlohmann::json& request, uint32_t level);
    std::string reset(const nlohmann::json& request, uint32_t level);
    std::string remove(const nlohmann::json& request, uint32_t level);

    // Certificate actions (clientconfigcertificates.cpp).
    std::string setCertCheck(const nlohmann::json& request, uint32_t level);
    std::string setRootCa(const nlohmann::json& request, uint32_t level);
    std::string embedCerts(const nlohmann::json& request, uint32_t level);
    std::string setCertificate(const nlohmann::json& request, uint32_t level);

    // Channel actions and the status (clientconfigchannels.cpp).
    std::string status(const nlohmann::json& request, uint32_t level);
    std::string updateInterfaces(const nlohmann::json& request, uint32_t level);
    std::string createInterfaces(const nlohmann::json& request, uint32_t level);
    std::string addInterface(const nlohmann::json& request, uint32_t level);
    std::string getInterface(const nlohmann::json& request, uint32_t level);
    std::string setInterface(const nlohmann::json& request, uint32_t level);
    std::string setRemoteInterface(const nlohmann::json& request, uint32_t level);

    // A channel for the interface, the existing one when there is one, with the hash mode; null
    // when the tunnel is full.
    BondingChannel* channelFor(const std::string& interface);
    // The refusal of a channel beyond the tunnel's bound; what came before it stays applied.
    static std::string tunnelFullReply();
    // An object value configures the channel, a string names its preset.
    void configureFromValue(BondingChannel& channel, const nlohmann::json& value, uint32_t level);

    MainClientThread* mainThread_;
    BondingClientTunnel* tunnel_;
    TunnelPresets presets_;
    int32_t hashMode_;
    // Made by the first "enable-proxy", reused by later ones.
    BondingProxyListener* proxyListener_ = nullptr;
};

// Renames the environment's tun device; names of more than 14 characters are refused, and so is
// a rename the system refuses (the device is up or the name taken). The name stays then.
bool rename_tun_device(EpollTuntap& device, const std::string& name);
