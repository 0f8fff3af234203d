/*
 * Runs the process's main loop and answers JSON requests through a registry of handlers keyed by
 * target name. The constructor publishes the single instance, then builds the web interface thread
 * and the "system" handler that uses it; onStart opens the control link, onIteration drops idle
 * connections, and onStop takes things down in dependency order. Request text enters at
 * handleCommandText, which parses it and passes it to dispatchCommand, which checks access and
 * calls the handler. Both are static and work on the registry they are given, and exceptions
 * derived from std::exception become reply texts.
 */
#include "process/mainthread.h"

#include <cstdlib>
#include <exception>

#include "base/eventscript.h"
#include "base/log.h"
#include "base/utilities.h"
#include "process/localconfigserver.h"
#include "process/signalhandler.h"
#include "process/systemconfighandler.h"
#include "settings/jsonutilities.h"
#include "web/webinterfacethread.h"

using nlohmann::json;

std::atomic<MainThread*> mainThreadInstance{nullptr};

namespace {

constexpr const char* kSyslogIdent = "tarvik";
constexpr const char* kScriptsDirectoryName = "scripts/";
constexpr const char* kSystemTarget = "system";
// Write bits of the access layout: a caller may use a handler when they share one.
constexpr uint32_t kWriteAccessBits = 0x2a;
// Requests are small; nesting beyond this is refused before anything copies it recursively.
constexpr int kMaxRequestDepth = 64;

constexpr const char* kUnknownTargetReply = R"({"result":"error","type":"unknown_target"})";
constexpr const char* kNoAccessReply = R"({"result":"error","type":"no_access"})";
constexpr const char* kJsonFailReply = R"({"result":"error","type":"json_parse_fail"})";
constexpr const char* kInvalidCommandReply = R"({"result":"error","type":"invalid_command"})";

// The parser's message can hold quotes, so this reply is built as JSON to get them escaped, unlike
// the constant replies above.
std::string parse_fail_reply(const std::string& message) {
    return compact_json({{"message", message}, {"result", "error"}, {"type", "parse_fail"}});
}

// Not derived from std::exception, so only the catch written for it in handleCommandText takes it.
struct TooDeep {};

// The outermost value is level 1.
json parse_request(const std::string& text) {
    // Works on the raw text and has to come before json::parse, which would already build the
    // nested value.
    if (json_text_deeper_than(text, kMaxRequestDepth + 1))
        throw TooDeep{};
    return json::parse(text);
}

}  // namespace

MainThread::MainThread(uint16_t controlPort, int waitTimeoutMs)
    : EPollMainThread(kThreadName, waitTimeoutMs), controlPort_(controlPort) {
    setWatchdogLimitMs(kStartUpWatchdogLimitMs);
    // The exchange succeeds just while no instance is set; a second object finds the first one's
    // pointer and ends the process.
    MainThread* expected = nullptr;
    if (!mainThreadInstance.compare_exchange_strong(expected, this)) {
        LOG(logging::kError, "Internal error: Multiple main threads!");
        std::abort();
    }
    logging::add_syslog(kSyslogIdent, logging::kInfo);
    set_script_directory(executable_directory() + kScriptsDirectoryName);
    webInterfaceThread_ = std::make_unique<WebInterfaceThread>(this);
    install_signal_handlers();
    // Comes after the web interface thread is built, because the handler is given its raw pointer.
    registerConfigHandler(kSystemTarget,
                          std::make_unique<SystemConfigHandler>(this, webInterfaceThread_.get()));
}

MainThread::~MainThread() {
    localConfigServer_.reset();  // still here only when the loop died of an exception
    // The connections deleted above hold a pointer to this registry, so it is emptied only after
    // them.
    configHandlers_.clear();
    webInterfaceThread_.reset();
    mainThreadInstance = nullptr;
}

void MainThread::registerConfigHandler(const std::string& target,
                                       std::unique_ptr<AbstractConfigHandler> handler) {
    configHandlers_[target] = std::move(handler);
}

void MainThread::onStart() {
    // The loop stamped just before this hook, so the usual limit starts from a fresh stamp.
    setWatchdogLimitMs(kDefaultWatchdogLimitMs);
    localConfigServer_ = std::make_unique<LocalConfigServer>(this, &configHandlers_, controlPort_);
}

void MainThread::onIteration() {
    if (localConfigServer_)
        localConfigServer_->closeIdleClients();
}

void MainThread::onStop() {
    LOG(logging::kInfo, "Shutting down");
    webInterfaceThread_->stop();
    // After the join that thread can post no further calls, so the run of the queue below leaves
    // none of its moves behind.
    webInterfaceThread_->join();
    localConfigServer_.reset();
    // Runs the moves the web interface thread posted before it ended: their connections are
    // alive until destroyed below.
    EPollMainThread::onStop();
    webInterfaceThread_->destroyMovedClients();
}

void MainThread::stopWebInterface() {
    webInterfaceThread_->stop();
    webInterfaceThread_->join();
    webInterfaceThread_->destroyMovedClients();
}

std::string MainThread::dispatchCommand(const ConfigHandlerRegistry& handlers, const json& request,
                                        uint32_t level) {
    // The catches go from specific to general: json::exception derives from std::exception, so
    // with the last one first a malformed request would be answered as invalid_command.
    try {
        // A request that is not an object, lacks "target" or has one that is not a string throws a
        // json exception here and gets the json_parse_fail reply.
        const auto target = handlers.find(request.at("target").get<std::string>());
        if (target == handlers.end())
            return kUnknownTargetReply;
        AbstractConfigHandler& handler = *target->second;
        // A bit must be set in the level, in the handler's access and in the mask 0x2a (binary
        // 101010). The local level 3 (binary 11) shares just 0x02 with the mask, so a handler with
        // access 0x02 is reached, while one with only 0x08 gives 0 and the no_access reply.
        if ((level & handler.access() & kWriteAccessBits) == 0)
            return kNoAccessReply;
        return handler.handleCommand(request, level);
    } catch (const json::exception& e) {
        LOG(logging::kInfo, "Control request failed: {}", e.what());
        return kJsonFailReply;
    } catch (const RequestError& e) {
        LOG(logging::kInfo, "Control request failed: {}", e.what());
        return make_error_reply(e.type(), e.what());
    } catch (const std::exception& e) {
        LOG(logging::kInfo, "Control request failed: {}", e.what());
        return kInvalidCommandReply;
    }
}

std::string MainThread::handleCommandText(const ConfigHandlerRegistry& handlers,
                                          const std::string& text, uint32_t level) {
    // A blank line is no error. A request ended by CR LF arrives as its text and then as an empty
    // line, so the control client sends the reply and after it a bare LF.
    if (text.empty())
        return "";
    json request;
    try {
        request = parse_request(text);
    } catch (const json::exception& e) {  // also a number beyond double range
        return parse_fail_reply(e.what());
    } catch (const TooDeep&) {
        return parse_fail_reply("nesting deeper than " + std::to_string(kMaxRequestDepth) +
                                " levels");
    }
    return dispatchCommand(handlers, request, level);
}
