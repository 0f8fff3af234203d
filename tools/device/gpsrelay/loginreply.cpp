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

constexpr int64_t kSecondsPerDay = 86400;
constexpr int64_t kDaysPerEra = 146097;  // 400 Gregorian years
constexpr int64_t kEpochDays = 719468;   // 1970-01-01 counted from 0000-03-01

int64_t floor_div(int64_t a, int64_t b) {
    return a / b - (a % b < 0 ? 1 : 0);
}

int64_t floor_mod(int64_t a, int64_t b) {
    return a - floor_div(a, b) * b;
}

// Days since 1970-01-01 of a Gregorian date, month 1 to 12.
int64_t days_from_civil(int64_t year, int64_t month, int64_t day) {
    year -= month <= 2 ? 1 : 0;
    const int64_t era = floor_div(year, 400);
    const int64_t yearOfEra = year - era * 400;
    const int64_t dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * kDaysPerEra + dayOfEra - kEpochDays;
}

// The stated fields carried over as mktime would (month 13 is January of the next year, second
// 60 the next minute), in 64-bit arithmetic: timegm works in time_t, which has 32 bits on the
// unit and would turn every date past January 2038 into 1969.
struct tm normalised_utc(int year, int month0, int day, int hour, int minute, int second) {
    const int64_t days =
        days_from_civil(year + floor_div(month0, 12), floor_mod(month0, 12) + 1, 1) + day - 1;
    const int64_t seconds = days * kSecondsPerDay + hour * 3600 + minute * 60 + second;
    const int64_t z = floor_div(seconds, kSecondsPerDay) + kEpochDays;
    const int64_t timeOfDay = floor_mod(seconds, kSecondsPerDay);

    const int64_t era = floor_div(z, kDaysPerEra);
    const int64_t dayOfEra = z - era * kDaysPerEra;
    const int64_t yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const int64_t monthFromMarch = (5 * dayOfYear + 2) / 153;
    const int64_t civilMonth = monthFromMarch < 10 ? monthFromMarch + 3 : monthFromMarch - 9;
    const int64_t civilYear = yearOfEra + era * 400 + (civilMonth <= 2 ? 1 : 0);

    struct tm t {};
    t.tm_year = int(civilYear - 1900);
    t.tm_mon = int(civilMonth - 1);
    t.tm_mday = int(dayOfYear - (153 * monthFromMarch + 2) / 5 + 1);
    t.tm_hour = int(timeOfDay / 3600);
    t.tm_min = int(timeOfDay / 60 % 60);
    t.tm_sec = int(timeOfDay % 60);
    const int64_t daysSinceEpoch = z - kEpochDays;
    t.tm_wday = int(floor_mod(daysSinceEpoch + 4, 7));  // 1970-01-01 was a Thursday
    t.tm_yday = int(daysSinceEpoch - days_from_civil(civilYear, 1, 1));
    return t;
}

}  // namespace

std::optional<LoginReply> parse_login_reply(const uint8_t* data, size_t size) {
    if (size < kLoginReplyBytes || memcmp(data, kAccepted, strlen(kAccepted)) != 0)
        return std::nullopt;
    LoginReply reply{};
    reply.time = normalised_utc(digits(data + kDateAt, 4), digits(data + kDateAt + 4, 2) - 1,
                                digits(data + kDateAt + 6, 2), digits(data + kTimeAt, 2),
                                digits(data + kTimeAt + 2, 2), digits(data + kTimeAt + 4, 2));
    memcpy(&reply.address.s_addr, data + kAddressAt, sizeof(reply.address.s_addr));
    return reply;
}
