// Gets the tunnel's connection data from the quick-connect service named by a quick-connect code,
// hands them to the tunnel, and keeps the service informed: "ping" while the tunnel is connected,
// "ping-down" while it is down. Runs on the main thread, driven by a tick after every loop pass.
#pragma once

#include <openssl/ssl.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "quickconnectrequest.h"
#include "quickconnecttunnel.h"
#include "quicksetupcode.h"

class EPollThread;

class QuickConnectManager : public QuickConnectRequest::Owner {
  public:
    enum State : uint32_t {
        Pending = 0,     // the next "request" goes out 5 s after the last one
        Requesting = 1,  // a "request" is in flight
        Active = 2,      // keep-alives are due by keepAlive and keepAliveDown
        Pinging = 3,     // a "ping" or "ping-down" is in flight
        Denied = 4,      // the service refused; asked again after an hour
    };

    static constexpr int64_t kRetryUs = 5'000'000;
    static constexpr int64_t kTimeoutUs = 30'000'000;
    static constexpr int64_t kDeniedWaitUs = 3'600'000'000;
    static constexpr int kDefaultKeepAliveMinutes = -1;
    static constexpr int kDefaultKeepAliveDownMinutes = 5;

    // Monotonic microseconds.
    using Clock = std::function<int64_t()>;

    // Throws std::runtime_error when no TLS context can be made. The context trusts the system's
    // default store (SSL_CERT_FILE and SSL_CERT_DIR apply).
    QuickConnectManager(EPollThread* thread, QuickConnectTunnel& tunnel, QuickConnectCode code,
                        Clock clock);
    ~QuickConnectManager();
    QuickConnectManager(const QuickConnectManager&) = delete;
    QuickConnectManager& operator=(const QuickConnectManager&) = delete;

    // The process keeps one manager, made by the first quick-connect code: false, with a log
    // line and `slot` untouched, when it holds one already.
    static bool createOnce(std::unique_ptr<QuickConnectManager>& slot, EPollThread* thread,
                           QuickConnectTunnel& tunnel, QuickConnectCode code, Clock clock);

    void tick();
    // {"action","info","meta","version"} for "request", "ping" or "ping-down".
    nlohmann::json buildRequest(const std::string& action) const;

    void onReply(const nlohmann::json& reply) override;
    void onRequestFailed() override;

    State state() const { return state_; }
    int keepAlive() const { return keepAlive_; }
    int keepAliveDown() const { return keepAliveDown_; }

  private:
    void tickActive(int64_t now);
    // Starts a keep-alive; Pinging when it went out.
    void startKeepAlive(const char* action);

    QuickConnectTunnel& tunnel_;
    Clock clock_;
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> tlsContext_;
    // Never destroyed from its own callbacks, so it may go at once, a running connect included.
    std::unique_ptr<QuickConnectRequest> request_;
    State state_ = Pending;
    int64_t lastRequestTime_ = 0;
    std::string url_;
    nlohmann::json meta_;
    int keepAlive_ = kDefaultKeepAliveMinutes;
    int keepAliveDown_ = kDefaultKeepAliveDownMinutes;
    bool tunnelWasConnected_ = false;
    int64_t connectionChangeTime_ = 0;
};
