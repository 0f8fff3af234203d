// What the quick-connect manager needs of the tunnel it configures, and nothing more: whether it
// is connected, its info object for the service, and a place to put the service's answer.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

// The connection data of an accepted reply.
struct QuickConnectSettings {
    std::string tunnel;
    std::string password;
    std::string server;
    std::string port;
};

class QuickConnectTunnel {
  public:
    // The tunnel's connection state is "connected".
    virtual bool quickConnectConnected() const = 0;
    // The tunnel's info object, sent with every request.
    virtual nlohmann::json quickConnectInfo() const = 0;
    // Stores the password; a new name or server also replaces the server list with this one
    // server, enables the tunnel and restarts it when a channel is connected.
    virtual void applyQuickConnect(const QuickConnectSettings& settings) = 0;

  protected:
    ~QuickConnectTunnel() = default;
};
