/*
 * Builds the client's objects around one TLS context, drives them from the main loop and takes
 * them down again. Each object holds plain pointers or references to ones built earlier, so
 * construction order matters and the destructor works backwards. If the context can't be made,
 * construction stops early and the other pointers stay null, which is why the later methods test
 * them. After each pass of the loop onIteration() ticks the environment, republishes the web keys
 * and ticks the quick-connect manager.
 */
#include "mainclientthread.h"

#include <nlohmann/json.hpp>

#include <cstdlib>

#include "base/buildinfo.h"
#include "base/log.h"
#include "base/utilities.h"
#include "clientconfig.h"
#include "web/webinterfacethread.h"

namespace {

// A "!" removes suites for good, even those named earlier in the list. RC4 and the suites with
// SHA-1, SHA-256 or SHA-384 as their MAC therefore drop out, while the AES-GCM ones stay because
// they authenticate without a separate MAC. TLS 1.3 suites are not governed by this list.
constexpr const char* kCipherList =
    "EECDH+ECDSA+AESGCM EECDH+aRSA+AESGCM EECDH+ECDSA+SHA384 EECDH+ECDSA+SHA256 "
    "EECDH+aRSA+SHA384 EECDH+aRSA+SHA256 EECDH+aRSA+RC4 EECDH EDH+aRSA RC4 !aNULL !eNULL !LOW "
    "!3DES !MD5 !EXP !PSK !SRP !DSS !RC4 !SHA1 !SHA256 !SHA384";
constexpr const char* kTunnelTarget = "tunnel";
constexpr uint64_t kTlsOptions = SSL_OP_ALL | SSL_OP_NO_SSLv3 | SSL_OP_NO_COMPRESSION;

// Servers are checked from the start: against the system's trust store and the roots that
// "set-root-ca" adds, the host name included; only "set-cert-check" false turns that off.
SSL_CTX* make_tls_context() {
    const SSL_METHOD* method = TLS_method();
    if (method == nullptr) {
        LOG(logging::kInfo, "Could not initialize OpenSSL (1)");
        return nullptr;
    }
    SSL_CTX* context = SSL_CTX_new(method);
    if (context == nullptr) {
        LOG(logging::kInfo, "Could not initialize OpenSSL (2)");
        return nullptr;
    }
    // Not fatal: verification stays on, so without trusted roots handshakes fail until some are
    // added.
    if (SSL_CTX_set_default_verify_paths(context) != 1)
        LOG(logging::kError, "Could not load the system's trusted certificates");
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_set_cipher_list(context, kCipherList) == 0)
        LOG(logging::kError, "Could not set SSL context cipher list");
    // The call returns the complete option mask after the change, so zero means that none was set.
    if (SSL_CTX_set_options(context, kTlsOptions) == 0)
        LOG(logging::kError, "Could not set SSL context options");
    return context;
}

// Skips null, so the destructor also works after a constructor that returned early. The message
// comes after reset() and so confirms that the object's destructor has finished.
template <typename Instance>
void release(Instance& instance, const char* what) {
    if (!instance)
        return;
    instance.reset();
    LOG(1, "Released the {}", what);
}

}  // namespace

MainClientThread::MainClientThread() : MainThread(kControlPort, kWaitTimeoutMs) {
    const std::string build = buildString();
    LOG(logging::kInfo, "Tarvik Mero Client Build {}", build);
    const std::string architecture =
        std::string(kArchitecture) + "/" + cpuModel(read_file(kCpuInfoPath));
    tlsContext_.reset(make_tls_context());
    // Leaves without registering the "tunnel" handler, whose actions use the tunnel unchecked.
    if (!tlsContext_)
        return;
    environment_ = std::make_unique<TunnelEnvironment>(this, nlohmann::json::object());
    // Asks for the ports at the time of the call, so a web interface port configured later is seen
    // as well.
    environment_->ownServicePorts = [this] { return ownServicePorts(); };
    tunnel_ = std::make_unique<BondingClientTunnel>(environment_.get(), tlsContext_.get());
    lookupThread_ = std::make_unique<LookupThread>(*tunnel_);
    webInterfaceThread()->setTunnel(tunnel_.get());
    tunnel_->metadata = {{"build", build}, {"architecture", architecture}};
    registerConfigHandler(kTunnelTarget, std::make_unique<ClientConfig>(this));
}

// The web port counts only if a host is set and the whole text is a number up to 65535. "8080"
// gives 5113 and 8080; "80a" stops at the letter and gives 5113 alone.
std::vector<uint16_t> MainClientThread::ownServicePorts() const {
    std::vector<uint16_t> ports{kControlPort};
    const WebInterfaceSettings web = webInterfaceThread()->settings();
    char* end = nullptr;
    const unsigned long port = std::strtoul(web.port.c_str(), &end, 10);
    if (!web.host.empty() && end != web.port.c_str() && *end == '\0' && port <= UINT16_MAX)
        ports.push_back(uint16_t(port));
    return ports;
}

// The lookup thread posts to the tunnel's loop and the tunnel lives in the environment and uses
// the TLS context, so each goes before what it relies on.
MainClientThread::~MainClientThread() {
    // Its connections use the tunnel.
    stopWebInterface();
    // Its proxy listener hands connections to the tunnel's flows.
    removeConfigHandler(kTunnelTarget);
    release(lookupThread_, "lookup thread");
    release(quickConnect_, "quick-connect manager");
    release(tunnel_, "client tunnel");
    release(environment_, "tunnel environment");
    release(tlsContext_, "TLS context");
}

std::string MainClientThread::buildString() {
    return std::string(buildTime) + "-" + buildRevision + " " + buildBranch;
}

// Takes the first match, so with several cores the first one's line is used. In "model name\t:
// X1\n" the colon is at 11, the value starts at 13 and the line ends at 15, which gives "X1". Text
// without a line end after the value falls back to the architecture.
std::string MainClientThread::cpuModel(const std::string& cpuInfo) {
    size_t key = cpuInfo.find("model name");
    if (key == std::string::npos)
        key = cpuInfo.find("cpu model");
    if (key == std::string::npos)
        return kArchitecture;
    // The value starts one character after the colon and ends with its line.
    const size_t colon = cpuInfo.find(':', key);
    if (colon == std::string::npos || colon + 2 > cpuInfo.size())
        return kArchitecture;
    const size_t valueStart = colon + 2;
    const size_t lineEnd = cpuInfo.find('\n', valueStart);
    if (lineEnd == std::string::npos)
        return kArchitecture;
    return cpuInfo.substr(valueStart, lineEnd - valueStart);
}

// Called on every pass as well as at start-up, so a changed tunnel name or key reaches the web
// interface without a notification.
void MainClientThread::publishWebKeys() {
    if (tunnel_)
        webInterfaceThread()->publishTunnelKeys(tunnel_->name, tunnel_->monitorApiKey);
}

void MainClientThread::onIteration() {
    if (environment_) {
        environment_->tick();
        publishWebKeys();
    }
    if (quickConnect_)
        quickConnect_->tick();
}
