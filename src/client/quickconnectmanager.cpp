/*
 * Fetches the tunnel's configuration from a quick-connect server and then keeps reporting to it,
 * as a state machine advanced by tick(). Pending sends the request and becomes Requesting; an ok
 * reply leads to Active, any other result to Denied, which later returns to Pending. Active sends
 * keep-alives through Pinging and comes back when they are answered, fail or time out. All waits
 * are measured from lastRequestTime_, so each path that sends or gives up has to set it.
 */
#include "quickconnectmanager.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "base/log.h"
#include "settings/jsonutilities.h"

namespace {

using nlohmann::json;

constexpr int64_t kUsPerMs = 1000;
constexpr int64_t kMsPerMinute = 60'000;
constexpr char kProtocolVersion[] = "1";
constexpr char kDefaultServerPort[] = "443";

// Whole minutes of a number or boolean member (a fraction is dropped, huge values are held to
// the 32-bit range); `fallback` when absent. Anything else throws the library's type error.
int minutes_member(const json& reply, const char* key, int fallback) {
    const auto member = reply.find(key);
    if (member == reply.end())
        return fallback;
    if (member->is_number_float()) {
        // Clamped while still a double, because converting one outside the int range is undefined.
        const double whole = std::trunc(member->get<double>());
        return static_cast<int>(std::clamp(whole, double(std::numeric_limits<int>::min()),
                                           double(std::numeric_limits<int>::max())));
    }
    // Must come before the integer test, which is true for unsigned values too; 3000000000 is held
    // to 2147483647 here.
    if (member->is_number_unsigned())
        return static_cast<int>(
            std::min<uint64_t>(member->get<uint64_t>(), std::numeric_limits<int>::max()));
    if (member->is_number_integer())
        return static_cast<int>(std::clamp<int64_t>(member->get<int64_t>(),
                                                    std::numeric_limits<int>::min(),
                                                    std::numeric_limits<int>::max()));
    return member->get<bool>() ? 1 : 0;
}

// Throws when there is no context. That happens inside the constructor, so createOnce() leaves its
// slot empty and a later code can still be accepted.
SSL_CTX* make_tls_context() {
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    if (context == nullptr)
        throw std::runtime_error("could not create the quick connect TLS context");
    if (SSL_CTX_set_default_verify_paths(context) != 1)
        LOG(logging::kWarning, "Quick connect: the default trust store could not be loaded");
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    return context;
}

}  // namespace

// Members are initialised in the order of their declaration, not of this list, so tlsContext_ has
// to be declared before request_, which receives its raw pointer.
QuickConnectManager::QuickConnectManager(EPollThread* thread, QuickConnectTunnel& tunnel,
                                         QuickConnectCode code, Clock clock)
    : tunnel_(tunnel),
      clock_(std::move(clock)),
      tlsContext_(make_tls_context(), SSL_CTX_free),
      request_(std::make_unique<QuickConnectRequest>(thread, tlsContext_.get(), this)),
      url_(std::move(code.url)),
      meta_(std::move(code.meta)) {}

// An occupied slot refuses any further code, whatever state its manager is in, and the running one
// is not disturbed.
bool QuickConnectManager::createOnce(std::unique_ptr<QuickConnectManager>& slot,
                                     EPollThread* thread, QuickConnectTunnel& tunnel,
                                     QuickConnectCode code, Clock clock) {
    if (slot) {
        LOG(logging::kError, "Can only process one quick connect code");
        return false;
    }
    slot = std::make_unique<QuickConnectManager>(thread, tunnel, std::move(code), std::move(clock));
    return true;
}

QuickConnectManager::~QuickConnectManager() {
    // The request was given a pointer to this manager, so the tie is cut before the manager goes.
    request_->forgetOwner();
}

// The tunnel's info is read anew for each request, while meta_ is sent back as the code supplied
// it.
json QuickConnectManager::buildRequest(const std::string& action) const {
    return {{"version", kProtocolVersion},
            {"action", action},
            {"meta", meta_},
            {"info", tunnel_.quickConnectInfo()}};
}

void QuickConnectManager::tick() {
    const int64_t now = clock_();
    const int64_t elapsed = now - lastRequestTime_;
    switch (state_) {
        case Pending:
            if (elapsed < kRetryUs)
                return;
            // Set before the attempt, so a request that can't be started also waits kRetryUs
            // instead of being retried on every tick.
            lastRequestTime_ = now;
            if (!request_->start(url_, buildRequest("request"))) {
                LOG(logging::kInfo, "Failed to initiate quick connect request");
                return;
            }
            LOG(logging::kInfo, "Fetching tunnel configuration...");
            state_ = Requesting;
            return;
        case Requesting:
        case Pinging: {
            if (elapsed < kTimeoutUs)
                return;
            LOG(logging::kInfo, "Quick connect request timeout");
            // Remembered before close(), so the choice below doesn't depend on what closing does
            // to the state. A lost configuration request starts over; a lost ping leaves the
            // configured tunnel Active.
            const State timedOut = state_;
            request_->close();
            request_->clearBusy();
            lastRequestTime_ = now;
            state_ = timedOut == Requesting ? Pending : Active;
            return;
        }
        case Active:
            tickActive(now);
            return;
        case Denied:
            // Counts from the sending of the denied request, as onReply() leaves the time alone.
            // Resetting it here adds the kRetryUs of Pending on top.
            if (elapsed >= kDeniedWaitUs) {
                lastRequestTime_ = now;
                state_ = Pending;
            }
            return;
    }
}

// Notes when the connection last went up or down; on the tick that sees the change the time since
// it is 0.
void QuickConnectManager::tickActive(int64_t now) {
    const bool connected = tunnel_.quickConnectConnected();
    int64_t sinceChangeMs = 0;
    if (connected != tunnelWasConnected_) {
        tunnelWasConnected_ = connected;
        connectionChangeTime_ = now;
    } else {
        sinceChangeMs = (now - connectionChangeTime_) / kUsPerMs;
    }
    const int64_t elapsedMs = (now - lastRequestTime_) / kUsPerMs;
    // With keepAliveDown at 2, a tunnel down for one minute whose last request was ten minutes ago
    // gives min(600000, 60000) = 60000 ms, short of 120000, so nothing is sent yet.
    if (!connected) {
        // Down for keepAliveDown minutes, and no request for as long.
        if (std::min(elapsedMs, sinceChangeMs) >= int64_t{keepAliveDown_} * kMsPerMinute) {
            lastRequestTime_ = now;
            startKeepAlive("ping-down");
        }
        return;
    }
    // A keepAlive of zero or less turns pings off while connected; those for a lost connection go
    // on.
    if (keepAlive_ > 0 && elapsedMs >= int64_t{keepAlive_} * kMsPerMinute) {
        lastRequestTime_ = now;
        startKeepAlive("ping");
    }
}

// If the start fails the state stays Active. The caller has already moved lastRequestTime_, so the
// next try comes a full period later.
void QuickConnectManager::startKeepAlive(const char* action) {
    if (request_->start(url_, buildRequest(action)))
        state_ = Pinging;
    else
        LOG(logging::kInfo, "Failed to initiate quick connect request");
}

void QuickConnectManager::onReply(const json& reply) {
    // Checked whole before anything changes: a reply of the wrong shape leaves the tunnel as it
    // was.
    const std::string result = reply.at("result").get<std::string>();
    LOG(logging::kInfo, "Quick connect reply {}", compact_json(redact_secrets(reply)));
    const int keepAlive = minutes_member(reply, "keepAlive", kDefaultKeepAliveMinutes);
    // At least 1, because with 0 the condition in tickActive() would hold on every tick while the
    // tunnel is down.
    const int keepAliveDown =
        std::max(1, minutes_member(reply, "keepAliveDown", kDefaultKeepAliveDownMinutes));
    // A denial still updates both intervals but leaves the tunnel's settings alone.
    if (result != "ok") {
        LOG(logging::kInfo, "Quick Connect server denied our request");
        keepAlive_ = keepAlive;
        keepAliveDown_ = keepAliveDown;
        state_ = Denied;
        return;
    }
    QuickConnectSettings settings;
    settings.server = reply.at("server").get<std::string>();
    // Credentials count only as a pair. A ping's reply may omit them without a message; after a
    // configuration request their absence is logged as an error, yet the state still becomes
    // Active.
    const bool complete = reply.contains("tunnel") && reply.contains("password");
    if (complete) {
        settings.tunnel = reply["tunnel"].get<std::string>();
        settings.password = reply["password"].get<std::string>();
        settings.port = reply.value("port", std::string(kDefaultServerPort));
    }
    if (reply.contains("cert"))
        LOG(logging::kInfo, "cert not supported yet");
    else if (complete)
        tunnel_.applyQuickConnect(settings);
    else if (state_ == Requesting)
        LOG(logging::kError, "Got ok response but no connection info from quickconnect server");
    // Taken over only after the settings were applied, so an exception from there leaves the old
    // intervals and state.
    keepAlive_ = keepAlive;
    keepAliveDown_ = keepAliveDown;
    if (state_ != Requesting && state_ != Pinging)
        LOG(logging::kInfo, "?");
    state_ = Active;
}

// Goes back to the state the request was sent from; in any other state the configuration is
// requested afresh.
void QuickConnectManager::onRequestFailed() {
    LOG(logging::kError, "Got no response from quick connect server");
    if (state_ == Requesting) {
        state_ = Pending;
    } else if (state_ == Pinging) {
        state_ = Active;
    } else {
        LOG(logging::kInfo, "Quick Connect Manager in unexpected state {}",
            static_cast<uint32_t>(state_));
        state_ = Pending;
    }
    // The next wait runs from the failure, not from the sending, so a slow failure isn't followed
    // by an immediate retry.
    lastRequestTime_ = clock_();
}
