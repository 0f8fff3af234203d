#include "process/systemconfighandler.h"

#include "base/eventscript.h"
#include "base/log.h"
#include "eventloop/epollthread.h"
#include "settings/jsonutilities.h"
#include "web/webinterfacethread.h"

using nlohmann::json;

namespace {

constexpr const char* kOkReply = R"({"result":"ok"})";
constexpr const char* kErrorReply = R"({"result":"error"})";
constexpr const char* kNotAvailableReply = R"({"result":"error","error":"not_available"})";
constexpr const char* kDefaultWebPort = "80";
// Verbosities beyond these select nothing more.
constexpr int kLowestLogVerbosity = -9;
constexpr int kHighestLogVerbosity = logging::kMaxVerbosity;

}  // namespace

SystemConfigHandler::SystemConfigHandler(EPollThread* mainThread, WebInterfaceThread* webInterface)
    : AbstractConfigHandler(kAccess), mainThread_(mainThread), webInterface_(webInterface) {}

SystemConfigHandler::~SystemConfigHandler() {
    if (!logFile_.empty())
        logging::remove_file(logFile_);
}

std::string SystemConfigHandler::handleCommand(const json& request, uint32_t level) {
    (void)level;
    const std::string action = request.at("action").get<std::string>();
    if (action == "set-webinterface")
        return setWebInterface(request);
    if (action == "shutdown") {
        mainThread_->stop();
        return kOkReply;
    }
    if (action == "set-script-path") {
        set_script_directory(request.at("path").get<std::string>());
        return kOkReply;
    }
    if (action == "set-log")
        return setLog(request);
    return kErrorReply;
}

// Members are applied in order; one of the wrong type throws and leaves the earlier ones applied.
std::string SystemConfigHandler::setWebInterface(const json& request) {
    if (webInterface_ == nullptr)
        return kNotAvailableReply;
    if (request.contains("host")) {
        const auto host = request["host"].get<std::string>();
        const auto port = request.contains("port") ? request["port"].get<std::string>()
                                                   : std::string(kDefaultWebPort);
        webInterface_->setListenAddress(host, port);
    }
    if (request.contains("allowConfig"))
        webInterface_->setAllowConfig(request["allowConfig"].get<bool>());
    if (request.contains("allowMonitor"))
        webInterface_->setAllowMonitor(request["allowMonitor"].get<bool>());
    if (request.contains("configApiKey"))
        webInterface_->setConfigApiKey(request["configApiKey"].get<std::string>());
    if (request.contains("webroot"))
        webInterface_->setWebRoot(request["webroot"].get<std::string>());
    return kOkReply;
}

// Only one log file output at a time: the previous one goes first, even when this request fails.
std::string SystemConfigHandler::setLog(const json& request) {
    if (!logFile_.empty())
        logging::remove_file(logFile_);
    logFile_ = request.at("file").get<std::string>();
    const bool append = request.contains("fileMode") && request["fileMode"] == "append";
    const IntegerMember verbosity = integer_member(request, "verbosity", kLowestLogVerbosity,
                                                   kHighestLogVerbosity, kDefaultLogVerbosity);
    if (!verbosity.errorReply.empty())
        return verbosity.errorReply;
    // A log file that cannot be opened is logged by the logging layer; the client keeps running
    // without it rather than refusing to start over a log path.
    logging::add_file(logFile_, !append, static_cast<int>(verbosity.value));
    return kOkReply;
}
