// The control target "system": the process-level actions that belong to no tunnel: the web
// interface's settings, stopping the client, the scripts directory and the log file.
#pragma once

#include <string>

#include "process/abstractconfighandler.h"

class EPollThread;
class WebInterfaceThread;

class SystemConfigHandler : public AbstractConfigHandler {
  public:
    // Local callers only.
    static constexpr uint32_t kAccess = 3;
    static constexpr int kDefaultLogVerbosity = 9;

    // Without a web interface thread "set-webinterface" is not available.
    SystemConfigHandler(EPollThread* mainThread, WebInterfaceThread* webInterface);
    // Removes the log file output it added last.
    ~SystemConfigHandler() override;

    std::string handleCommand(const nlohmann::json& request, uint32_t level) override;

  private:
    std::string setWebInterface(const nlohmann::json& request);
    std::string setLog(const nlohmann::json& request);

    EPollThread* mainThread_;
    WebInterfaceThread* webInterface_;
    std::string logFile_;
};
