#include "web/webinterfacethread.h"

#include "base/log.h"
#include "base/utilities.h"

namespace {

constexpr const char* kThreadName = "webserver";
constexpr const char* kWebRootName = "www";
constexpr int kLogRingVerbosity = logging::kInfo;

}  // namespace

WebInterfaceThread::WebInterfaceThread(MainThread* mainThread)
    : EPollThread(kThreadName, kWaitTimeoutMs, true), mainThread_(mainThread) {
    settings_.webRoot = executable_directory() + kWebRootName;
    logging::add_callback(kLogOutputName, kLogRingVerbosity,
                          [this](const logging::Message& message) { logRing_.add(message); });
    start();
}

WebInterfaceThread::~WebInterfaceThread() {
    // A posted rebuild must not run while this part goes away.
    stop();
    join();
    logging::remove_callback(kLogOutputName);
}

void WebInterfaceThread::rebuildListenerCallback(void* thread) {
    static_cast<WebInterfaceThread*>(thread)->rebuildListener();
}

void WebInterfaceThread::setListenAddress(const std::string& host, const std::string& port) {
    {
        std::lock_guard lock(settingsMutex_);
        settings_.host = host;
        settings_.port = port;
    }
    post(rebuildListenerCallback, this);
}

void WebInterfaceThread::rebuildListener() {
    const WebInterfaceSettings current = settings();
    // The HTTP listener arrives with the web server; until then the address is only kept.
    LOG(1, "Web interface address set to {}:{}", current.host, current.port);
}

void WebInterfaceThread::setAllowConfig(bool allow) {
    std::lock_guard lock(settingsMutex_);
    settings_.allowConfig = allow;
}

void WebInterfaceThread::setAllowMonitor(bool allow) {
    std::lock_guard lock(settingsMutex_);
    settings_.allowMonitor = allow;
}

void WebInterfaceThread::setConfigApiKey(const std::string& key) {
    std::lock_guard lock(settingsMutex_);
    settings_.configApiKey = key;
}

void WebInterfaceThread::setWebRoot(const std::string& path) {
    std::lock_guard lock(settingsMutex_);
    settings_.webRoot = path;
}

WebInterfaceSettings WebInterfaceThread::settings() const {
    std::lock_guard lock(settingsMutex_);
    return settings_;
}
