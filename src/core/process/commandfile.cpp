#include "process/commandfile.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <ctime>
#include <stdexcept>
#include <string>

#include "base/log.h"
#include "base/utilities.h"
#include "process/mainthread.h"
#include "settings/jsonutilities.h"

using nlohmann::json;

namespace {

constexpr int kLogIndent = 1;
// Copying and dumping a JSON value recurse once per level: a deeper file would overflow the
// stack. Real command files nest a handful of levels.
constexpr int kMaxFileDepth = 64;

json parse_command_file(const std::string& text) {
    return json::parse(text, [](int depth, json::parse_event_t event, json&) {
        if (depth > kMaxFileDepth && (event == json::parse_event_t::object_start ||
                                      event == json::parse_event_t::array_start))
            throw std::length_error("nesting deeper than " + std::to_string(kMaxFileDepth) +
                                    " levels");
        return true;
    });
}

// Indented, with secrets masked.
std::string log_text(const json& value) {
    return redact_secrets(value).dump(kLogIndent, ' ', false, json::error_handler_t::replace);
}

// A reply that is not a JSON object is an error of the JSON library, like a broken file.
bool replay(MainThread& mainThread, const json& requests) {
    for (const json& request : requests) {
        const json::object_t reply =
            json::parse(MainThread::dispatchCommand(mainThread.configHandlers(), request,
                                                    MainThread::kLocalAccess))
                .get<json::object_t>();
        const auto result = reply.find("result");
        if (result != reply.end() && result->second == "ok")
            continue;
        LOG(logging::kInfo, "Error parsing configuration:\n{}\nreturned\n{}", log_text(request),
            log_text(reply));
        return false;
    }
    return true;
}

}  // namespace

bool load_config_file(MainThread& mainThread, const std::string& path) {
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    if (!file_exists(path)) {
        LOG(logging::kInfo, "Config file doesn't exist");
        return false;
    }
    LOG(logging::kInfo, "Reading config {}", path);
    try {
        const json config = parse_command_file(read_file(path));
        if (config.is_null() || config == json::object())
            return true;
        return replay(mainThread, config.get<json::array_t>());
    } catch (const std::exception& e) {
        LOG(logging::kInfo, "Error parsing configuration file: {}", e.what());
    } catch (...) {
        LOG(logging::kInfo, "Error parsing configuration file");
    }
    return false;
}
