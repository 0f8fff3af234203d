// The channel handshake: a TLS connection from the channel's interface to the bonding server,
// an upgrade request that names the tunnel and the channel, then JSON lines in which the client
// proves the tunnel password ("auth") and the server settles the session ("start") or refuses
// ("close"). A successful handshake hands its connection to the channel's control connection.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

#include "sockets/epollsslsocket.h"

class BondingChannel;
class ChannelHost;

// Base64 of SHA-1 (challenge, then the authentication constant, then the secret).
std::string handshake_auth_response(const std::string& challenge, const std::string& secret);
// A tunnel name that can go into the request path as it is: no blank, control byte, "/", "?"
// or "%", and not empty.
bool is_valid_tunnel_name(const std::string& name);

class TunnelHandshake : public EpollSSLSocket {
  public:
    static constexpr int kInputBytes = 131072;
    // A line longer than any message of the handshake ends it instead of growing memory.
    static constexpr size_t kMaxLineBytes = 65536;

    TunnelHandshake(ChannelHost& tunnel, BondingChannel& channel);
    ~TunnelHandshake() override;

    void onConnected() override;
    void onConnectFailed() override;
    void onData(const char* data, int length) override;
    void onClosed() override;

    // Ends the handshake: the channel disconnects, the connection closes, the object goes after
    // the current pass.
    virtual void abort();
    virtual void onMessage(const nlohmann::json& message);

    // The attempt is over (or the channel gives it up): nothing more reaches the channel, the
    // object goes after the current pass.
    void cancel();
    void sendMessage(const nlohmann::json& message);
    // Passes the first failure to the channel; later ones are dropped.
    void setFailure(int code, const std::string& text);

  private:
    enum ReaderState { kReplyHead = 0, kLines = 1 };

    void processInput();
    void readLines(const char* bytes, int length);
    void answerAuth(const nlohmann::json& message);
    // Session start (tunnelhandshakestart.cpp): false when the handshake failed.
    bool startSession(const nlohmann::json& message);
    bool startNewSession(const nlohmann::json& message);
    bool negotiateFlows(const nlohmann::json& message);
    void applyAddresses(const nlohmann::json& message);
    void applyFragmentSize(const nlohmann::json& message);
    void setUpChannel(const nlohmann::json& message);
    void warnIfServerUnchecked();
    // The channel owns the connection now; what followed "start" in this read belongs to it.
    void handOver(const char* rest, int length);
    // Forgets itself in the channel and goes after the current pass; the last call on it.
    void release();

    bool done_ = false;      // a failure was reported
    bool finished_ = false;  // released: nothing more reaches the channel
    int fill_ = 0;
    std::string line_;
    ReaderState reader_ = kReplyHead;
    ChannelHost& tunnel_;
    BondingChannel& channel_;
    char input_[kInputBytes];
};
