#include "settings/jsonutilities.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

using nlohmann::json;

namespace {

constexpr const char* kRedacted = "***";

bool contains(const std::string& text, const char* part) {
    return text.find(part) != std::string::npos;
}

}  // namespace

bool json_has_member(const json& value, const std::string& key, int kind) {
    if (!value.is_object())
        return false;
    const auto member = value.find(key);
    if (member == value.end())
        return false;
    switch (kind) {
        case kJsonAny:
            return true;
        case kJsonInteger:
            return member->is_number_integer();
        case kJsonFloat:
            return member->is_number_float();
        case kJsonString:
            return member->is_string();
        default:
            return false;
    }
}

std::string make_error_reply(const std::string& type, const std::string& message) {
    const json reply = {{"message", message}, {"result", "error"}, {"type", type}};
    return compact_json(reply);
}

bool is_secret_name(const std::string& name) {
    std::string lower(name);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return contains(lower, "password") || contains(lower, "key") || contains(lower, "secret") ||
           lower == "code" || lower == "certificate";
}

json redact_secrets(const json& value) {
    if (value.is_array()) {
        json out = json::array();
        for (const json& element : value)
            out.push_back(redact_secrets(element));
        return out;
    }
    if (!value.is_object())
        return value;
    json out = json::object();
    for (const auto& [key, member] : value.items())
        out[key] = is_secret_name(key) ? json(kRedacted) : redact_secrets(member);
    return out;
}

std::string compact_json(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

json parse_json_bounded(std::string_view text, int maxDepth) {
    return json::parse(text, [maxDepth](int depth, json::parse_event_t event, json&) {
        if (depth >= maxDepth && (event == json::parse_event_t::object_start ||
                                  event == json::parse_event_t::array_start))
            throw std::length_error("JSON nested deeper than " + std::to_string(maxDepth) +
                                    " levels");
        return true;
    });
}
