#include "loginreply.h"

#include <cstring>

namespace {

constexpr const char kAccepted[] = "login ok";
constexpr size_t kDateAt = 9;
constexpr size_t kTimeAt = 17;
constexpr size_t kAddressAt = 24;

// `count` decimal digits at `at`; a non-digit counts as 0.
int digits(const uint8_t* at, size_t count) {
    int value = 0;
    for (size_t i = 0; i < count; ++i)
        value = value * 10 + (at[i] >= '0' && at[i] <= '9' ? at[i] - '0' : 0);
    return value;
}

}  // namespace

std::optional<LoginReply> parse_login_reply(const uint8_t* data, size_t size) {
    if (size < kLoginReplyBytes || memcmp(data, kAccepted, strlen(kAccepted)) != 0)
        return std::nullopt;
    struct tm stated {};
    stated.tm_year = digits(data + kDateAt, 4) - 1900;
    stated.tm_mon = digits(data + kDateAt + 4, 2) - 1;
    stated.tm_mday = digits(data + kDateAt + 6, 2);
    stated.tm_hour = digits(data + kTimeAt, 2);
    stated.tm_min = digits(data + kTimeAt + 2, 2);
    stated.tm_sec = digits(data + kTimeAt + 4, 2);
    const time_t when = timegm(&stated);
    LoginReply reply{};
    gmtime_r(&when, &reply.time);
    memcpy(&reply.address.s_addr, data + kAddressAt, sizeof(reply.address.s_addr));
    return reply;
}
