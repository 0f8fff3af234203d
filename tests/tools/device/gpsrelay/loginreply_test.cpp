// The login reply's date, carried over as the gateway states it, also past January 2038 where a
// 32-bit time_t ends.
#include "loginreply.h"

#include <gtest/gtest.h>

#include <string>

#include "gprsgateway.h"

namespace {

std::string asctime_form(const struct tm& t) {
    char text[64];
    strftime(text, sizeof text, "%a %b %e %H:%M:%S %Y|%j", &t);
    return text;
}

TEST(LoginReply, DatesNormaliseAsTheGatewayStatesThem) {
    const struct {
        const char* date;
        const char* time;
        const char* expected;  // with the day of the year
    } cases[] = {
        {"20261221", "170509", "Mon Dec 21 17:05:09 2026|355"},
        {"19700101", "000000", "Thu Jan  1 00:00:00 1970|001"},
        {"20380119", "031408", "Tue Jan 19 03:14:08 2038|019"},  // one past 32-bit time_t
        {"20400229", "235960", "Thu Mar  1 00:00:00 2040|061"},
        {"20231300", "000000", "Sun Dec 31 00:00:00 2023|365"},  // month 13, day 0
        {"19691231", "235959", "Wed Dec 31 23:59:59 1969|365"},
        {"99999999", "999999", "Mon Jun 11 04:40:39 10007|162"},
    };
    for (const auto& c : cases) {
        const std::string reply = accepting_login_reply(c.date, c.time, "10.1.2.3");
        const auto parsed =
            parse_login_reply(reinterpret_cast<const uint8_t*>(reply.data()), reply.size());
        ASSERT_TRUE(parsed) << c.date;
        EXPECT_EQ(asctime_form(parsed->time), c.expected) << c.date << " " << c.time;
    }
}

}  // namespace
