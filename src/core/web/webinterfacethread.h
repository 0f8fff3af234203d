// The web interface's event-loop thread "webserver". It starts idle: it listens nowhere until
// a listen address is set. Its settings are written by the main thread's control requests and
// read on this thread, so they are kept under a lock of their own.
#pragma once

#include <mutex>
#include <string>

#include "eventloop/epollthread.h"
#include "web/weblogring.h"

class MainThread;

struct WebInterfaceSettings {
    std::string host;  // empty: no listener
    std::string port;
    std::string webRoot;
    std::string configApiKey;  // empty admits nobody
    bool allowConfig = true;
    bool allowMonitor = true;
};

class WebInterfaceThread : public EPollThread {
  public:
    static constexpr int kWaitTimeoutMs = 50;
    static constexpr const char* kLogOutputName = "weblog";

    // Starts the thread and the "weblog" log output at once.
    explicit WebInterfaceThread(MainThread* mainThread);
    ~WebInterfaceThread() override;

    // Stores the address and has the thread rebuild its listener (while its loop runs).
    void setListenAddress(const std::string& host, const std::string& port);
    void setAllowConfig(bool allow);
    void setAllowMonitor(bool allow);
    void setConfigApiKey(const std::string& key);
    void setWebRoot(const std::string& path);

    WebInterfaceSettings settings() const;
    MainThread* mainThread() const { return mainThread_; }
    const WebLogRing& logRing() const { return logRing_; }

  private:
    static void rebuildListenerCallback(void* thread);
    // On this thread: replaces the listener by one on the stored address.
    void rebuildListener();

    MainThread* mainThread_;
    mutable std::mutex settingsMutex_;
    WebInterfaceSettings settings_;
    WebLogRing logRing_;
};
