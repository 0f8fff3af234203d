// The gateway's answer to the login line: "login ok", a separator, the date as YYYYMMDD, the
// time as HHMMSS, a separator and the unit's IPv4 address (4 bytes, network order).
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>

constexpr size_t kLoginReplyBytes = 28;

struct LoginReply {
    struct tm time;  // UTC, normalised (weekday filled in)
    struct in_addr address;
};

// The accepted login; nothing for any other answer, also one shorter than 28 bytes.
std::optional<LoginReply> parse_login_reply(const uint8_t* data, size_t size);
