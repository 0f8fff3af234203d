#include "process/commandfile.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <stdexcept>
#include <string>

#include "base/log.h"
#include "base/utilities.h"
#include "process/mainthread.h"
#include "process/startuplimit.h"
#include "settings/jsonutilities.h"

using nlohmann::json;

namespace {

constexpr int kLogIndent = 1;
// Copying and dumping a JSON value recurse once per level: a deeper file would overflow the
// stack. Real command files nest a handful of levels.
constexpr int kMaxFileDepth = 64;

// The parser counts bytes from 1 and points at the one it read last.
std::string text_position(const std::string& text, size_t byte) {
    const size_t offset = std::min(byte > 0 ? byte - 1 : 0, text.size());
    const auto begin = text.begin();
    const size_t line = 1 + static_cast<size_t>(std::count(begin, begin + offset, '\n'));
    const size_t lastBreak = offset == 0 ? std::string::npos : text.rfind('\n', offset - 1);
    const size_t column = lastBreak == std::string::npos ? offset + 1 : offset - lastBreak;
    return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

// The parser's own message quotes the text it read last, which may be a password of the file:
// only the position is told.
json parse_command_file(const std::string& text) {
    // The outermost value is level 1.
    if (json_text_deeper_than(text, kMaxFileDepth + 1))
        throw std::length_error("nesting deeper than " + std::to_string(kMaxFileDepth) + " levels");
    try {
        return json::parse(text);
    } catch (const json::parse_error& e) {
        throw std::runtime_error("not valid JSON at " + text_position(text, e.byte));
    }
}

// Indented, with secrets masked.
std::string log_text(const json& value) {
    return redact_secrets(value).dump(kLogIndent, ' ', false, json::error_handler_t::replace);
}

// Target and action only: the other members may be secrets.
std::string request_name(const json& request) {
    auto member = [&](const char* key) {
        const auto found = request.is_object() ? request.find(key) : request.end();
        return found == request.end() ? std::string("none") : found->dump();
    };
    return "target " + member("target") + " action " + member("action");
}

// A reply that is not a JSON object is an error of the JSON library, like a broken file.
bool replay(MainThread& mainThread, const json& requests) {
    size_t number = 0;
    for (const json& request : requests) {
        StartUpLimit::step("request " + std::to_string(++number) + " of the command file, " +
                           request_name(request));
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
    StartUpLimit::step("reading the command file " + path);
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
