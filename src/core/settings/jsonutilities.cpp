/*
 * Helpers for checking, bounding and printing JSON that arrives from callers. parse_json_bounded
 * scans the raw text for depth before it parses, while json_deeper_than measures a value already
 * built. integer_member reads a ranged number or hands back a ready error reply. redact_secrets
 * masks members by name, and compact_json turns a value into one line of text.
 */
#include "settings/jsonutilities.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <utility>
#include <vector>

using nlohmann::json;

namespace {

constexpr const char* kRedacted = "***";
constexpr const char* kInvalidArgument = "invalid_arg";

bool contains(const std::string& text, const char* part) {
    return text.find(part) != std::string::npos;
}

// Unsigned numbers beyond the signed range are compared as what they are, not wrapped.
bool in_range(const json& value, int64_t lowest, int64_t highest) {
    // The upper bound is tested first, so the cast to int64_t for the lower bound cannot wrap. A
    // negative highest has to be excluded beforehand, as -1 cast to uint64_t would admit every
    // value.
    if (value.is_number_unsigned())
        return highest >= 0 && value.get<uint64_t>() <= static_cast<uint64_t>(highest) &&
               static_cast<int64_t>(value.get<uint64_t>()) >= lowest;
    return value.is_number_integer() && value.get<int64_t>() >= lowest &&
           value.get<int64_t>() <= highest;
}

}  // namespace

// The kinds do not overlap: 5 is an integer but not a float, and 5.0 the reverse.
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

// Uses its own stack instead of recursion, so a deeply nested value cannot exhaust the call stack.
// The outermost container is level 1 and scalars add none: [[1]] is deeper than 1 but not deeper
// than 2.
bool json_deeper_than(const json& value, int levels) {
    std::vector<std::pair<const json*, int>> open;
    if (value.is_structured())
        open.emplace_back(&value, 1);
    while (!open.empty()) {
        // The pair is copied because pop_back destroys the original.
        const auto [node, depth] = open.back();
        open.pop_back();
        if (depth > levels)
            return true;
        for (const json& child : *node)
            if (child.is_structured())
                open.emplace_back(&child, depth + 1);
    }
    return false;
}

std::string make_error_reply(const std::string& type, const std::string& message) {
    const json reply = {{"message", message}, {"result", "error"}, {"type", type}};
    return compact_json(reply);
}

IntegerMember integer_member(const json& request, const std::string& key, int64_t lowest,
                             int64_t highest, std::optional<int64_t> fallback) {
    const auto member = request.find(key);  // end() for a request that is not an object
    // The fallback covers an absent member only. One that is present but null, of another type or
    // out of range yields the error reply, and callers recognise success by an empty errorReply.
    if (member == request.end() && request.is_object() && fallback)
        return {*fallback, ""};
    if (member != request.end() && in_range(*member, lowest, highest))
        return {member->get<int64_t>(), ""};
    return {0, make_error_reply(kInvalidArgument, "'" + key + "' property with an integer from " +
                                                      std::to_string(lowest) + " to " +
                                                      std::to_string(highest) + " expected.")};
}

// Matching ignores case. "password", "key" and "secret" match anywhere in the name, so
// "configApiKey" counts; "code" and "certificate" must be the whole name, so "codec" does not.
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
    // The "data" of a "quicksetup" request is a code that holds a password or a service URL.
    const bool quickSetup = value.contains("action") && value["action"] == "quicksetup";
    json out = json::object();
    // A member with a secret name is replaced whole, even when it is an object or array; others
    // are searched further down.
    for (const auto& [key, member] : value.items())
        out[key] = is_secret_name(key) || (quickSetup && key == "data") ? json(kRedacted)
                                                                        : redact_secrets(member);
    return out;
}

std::string compact_json(const json& value) {
    // With the replace handler, invalid UTF-8 becomes the replacement character; the default
    // handler would throw while a reply or log line is being built.
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Brackets inside strings do not count, and an escaped quote does not end a string. Whether the
// text is well formed is left to the parser.
bool json_text_deeper_than(std::string_view text, int levels) {
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (const char c : text) {
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > levels)
                return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

json parse_json_bounded(std::string_view text, int maxDepth) {
    // The scan must come before the parse, so that no value of excessive depth is ever built.
    // Malformed text within the limit throws the parser's own error.
    if (json_text_deeper_than(text, maxDepth))
        throw std::length_error("JSON nested deeper than " + std::to_string(maxDepth) + " levels");
    return json::parse(text);
}
