// The bonding client's main thread object: the main loop with the control port 5113 and a 5 ms
// wait, and the client's single instances, built in this order and released in the reverse:
// TLS context, tunnel environment, client tunnel, host-name lookup thread, and the "tunnel"
// control handler, which the handler registry owns. The quick-connect manager, made by the first
// quick-connect code, goes after the lookup thread and before the tunnel it configures. Unlike the
// base it never closes control connections for idleness.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bondingclienttunnel.h"
#include "lookupthread.h"
#include "process/mainthread.h"
#include "quickconnectmanager.h"
#include "tunnel/tunnelenvironment.h"

class MainClientThread : public MainThread {
  public:
    static constexpr uint16_t kControlPort = 5113;
    static constexpr int kWaitTimeoutMs = 5;
    static constexpr const char* kArchitecture = "ARMV7";
    static constexpr const char* kCpuInfoPath = "/proc/cpuinfo";

    MainClientThread();
    ~MainClientThread() override;

    // The control port and the web interface's port, which the proxy's far end may not reach.
    std::vector<uint16_t> ownServicePorts() const;

    // The model line of a /proc/cpuinfo text, or the fixed architecture text without one.
    static std::string cpuModel(const std::string& cpuInfo);
    // Build time stamp, "-", revision, " ", branch.
    static std::string buildString();

    // All null when no TLS context could be made: the client has no tunnel then.
    SSL_CTX* tlsContext() const { return tlsContext_.get(); }
    TunnelEnvironment* environment() const { return environment_.get(); }
    BondingClientTunnel* tunnel() const { return tunnel_.get(); }
    LookupThread* lookupThread() const { return lookupThread_.get(); }
    // Empty until the first quick-connect code; the one code of the process from then on.
    std::unique_ptr<QuickConnectManager>& quickConnectManager() { return quickConnect_; }

  protected:
    // After every pass: the environment's tick, which ticks the tunnel, then the quick-connect
    // manager's.
    void onIteration() override;

  private:
    struct TlsContextFree {
        void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
    };

    std::unique_ptr<SSL_CTX, TlsContextFree> tlsContext_;
    std::unique_ptr<TunnelEnvironment> environment_;
    std::unique_ptr<BondingClientTunnel> tunnel_;
    std::unique_ptr<LookupThread> lookupThread_;
    std::unique_ptr<QuickConnectManager> quickConnect_;
};
