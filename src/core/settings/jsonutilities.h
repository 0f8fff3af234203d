// Small JSON helpers of the control handlers: member checks, error replies and the masking of
// secrets in log lines.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

// Kinds for json_has_member.
enum JsonMemberKind : int {
    kJsonAny = 0,
    kJsonInteger = 1,  // signed or unsigned
    kJsonFloat = 2,    // floating point, not an integer
    kJsonString = 3,
};

// True when the value is an object with a member under the key of the kind; false for any other
// kind number.
bool json_has_member(const nlohmann::json& value, const std::string& key, int kind);

// {"message":M,"result":"error","type":T}, compact.
std::string make_error_reply(const std::string& type, const std::string& message);

// Thrown by a handler for a request that cannot be carried out as asked (a member it needs is
// missing); the control link answers make_error_reply(type(), what()).
class RequestError : public std::runtime_error {
  public:
    RequestError(const std::string& type, const std::string& message)
        : std::runtime_error(message), type_(type) {}
    const std::string& type() const { return type_; }

  private:
    std::string type_;
};

// An integer member of a request, or the reply that refuses it.
struct IntegerMember {
    int64_t value = 0;
    // Empty when the member was taken.
    std::string errorReply;
};

// The member `key` of `request` when it is an integer from `lowest` to `highest`; a missing member
// gives `fallback` when there is one. Anything else (a float, a boolean, a text, null, an integer
// beyond the range, a request that is not an object) gets the "invalid_arg" error reply, which
// names the member and the range.
IntegerMember integer_member(const nlohmann::json& request, const std::string& key, int64_t lowest,
                             int64_t highest, std::optional<int64_t> fallback = std::nullopt);

// True when arrays and objects nest more than `levels` deep in the value ({} and [] are one level,
// a scalar none). Looks no deeper than that and needs no recursion, so it can guard the
// recursive walks of the JSON library (copies, dumps) and our own.
bool json_deeper_than(const nlohmann::json& value, int levels);

// Passwords, keys, codes and certificates are never logged.
bool is_secret_name(const std::string& name);
// A copy in which the value of every secret member, at any depth, is "***", and so is the code
// of a "quicksetup" request.
nlohmann::json redact_secrets(const nlohmann::json& value);
// Compact text for replies and log lines; invalid UTF-8 is replaced rather than thrown on.
std::string compact_json(const nlohmann::json& value);

// The same for a JSON text before it is parsed: brackets inside strings do not count. One linear
// pass; the library's parse callbacks would rescan a whole object each time one of its members
// ends, so an object of many small objects took quadratic time.
bool json_text_deeper_than(std::string_view text, int levels);

// Nesting depth accepted from peers: copying and dumping a value recurse once per level, so a
// deeper text could overflow the stack. Real documents nest a handful of levels.
constexpr int kMaxPeerJsonDepth = 64;
// Parses text from outside; throws nlohmann::json::exception for a broken text and
// std::length_error for one nested deeper than `maxDepth`.
nlohmann::json parse_json_bounded(std::string_view text, int maxDepth = kMaxPeerJsonDepth);
