// The bonding client's main event loop object, run on the process's first thread; one per
// process. Building it sets up the process around the loop: system log, scripts directory,
// the idle web interface thread, signal handlers and the control handler registry with the
// "system" target. Its loop opens the local control link and tears it down with the web
// interface when it ends.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include "eventloop/epollthread.h"
#include "process/abstractconfighandler.h"

class LocalConfigServer;
class WebInterfaceThread;

class MainThread : public EPollMainThread {
  public:
    static constexpr const char* kThreadName = "main";
    static constexpr const char* kControlHost = "127.0.0.1";
    // Level of the local control link and the command file.
    static constexpr uint32_t kLocalAccess = 3;
    // Until the loop runs the watchdog does not judge it: start-up (the command file, name
    // lookups) blocks this thread while it waits, and the start-up limit (startuplimit.h), which
    // names what start-up waited for, judges it instead.
    static constexpr int kStartUpWatchdogLimitMs = std::numeric_limits<int>::max();

    MainThread(uint16_t controlPort, int waitTimeoutMs);
    ~MainThread() override;

    // The registry owns the handler from now on; a name registered twice keeps the later one.
    void registerConfigHandler(const std::string& target,
                               std::unique_ptr<AbstractConfigHandler> handler);
    // Destroys the handler of `target`, if any, before the objects it uses go.
    void removeConfigHandler(const std::string& target) { configHandlers_.erase(target); }

    // Routes one request to the handler named by its "target"; always a reply text.
    static std::string dispatchCommand(const ConfigHandlerRegistry& handlers,
                                       const nlohmann::json& request, uint32_t level);
    // One request line: empty gives an empty reply, text that is not one JSON value the
    // parse_fail reply, anything else the reply of dispatchCommand.
    static std::string handleCommandText(const ConfigHandlerRegistry& handlers,
                                         const std::string& text, uint32_t level);

    const ConfigHandlerRegistry& configHandlers() const { return configHandlers_; }
    WebInterfaceThread* webInterfaceThread() const { return webInterfaceThread_.get(); }
    uint16_t controlPort() const { return controlPort_; }
    // Exists from the loop's start to its end; only on the loop's thread.
    LocalConfigServer* localConfigServer() const { return localConfigServer_.get(); }

    // Ends the web interface thread, then destroys the connections that moved to this one;
    // on this thread, before what they serve goes. Idempotent.
    void stopWebInterface();

  protected:
    // Opens the control link; from now on the watchdog holds the loop to its usual limit.
    void onStart() override;
    // Stops the web interface thread and closes the control link with its connections; the
    // WebSocket connections go once the calls queued for this loop have run.
    void onStop() override;
    // Closes idle control connections.
    void onIteration() override;

  private:
    uint16_t controlPort_;
    // Declared before the registry: handlers are destroyed first and may refer to it.
    std::unique_ptr<WebInterfaceThread> webInterfaceThread_;
    ConfigHandlerRegistry configHandlers_;
    std::unique_ptr<LocalConfigServer> localConfigServer_;
};

// The single instance, for the signal handler; null before and after it.
extern std::atomic<MainThread*> mainThreadInstance;
