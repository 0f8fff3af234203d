// Rules that name UBX messages, with the name table from a fixture /etc/ubx.txt in a mount
// namespace of the test's own.
#include <gtest/gtest.h>

#include <string>

#include "library_handle.h"
#include "private_mounts.h"
#include "trackfilter_api.h"

namespace {

constexpr char kNames[] =
    "SOL=0x06\n"  // before any class: skipped
    "# classes\n"
    "[NAV 0x01]\n"
    "PVT=0x07\n"
    "pvt=0x09\n"  // the first definition wins
    "STATUS = 3\n"
    "\n"
    "[ TIM 0x0d ]\r\n"
    "TP=0x01\r\n"
    "[BAD 1 2]\n"
    "X=5\n"  // still under TIM
    "[nav 0x05]\n";

TEST(TrackfilterNames, PatternsFromTheNameTable) {
    PrivateMounts mounts;
    mounts.write("/etc/ubx.txt", kNames);
    LibraryHandle lib(TRACKFILTER_PATH);
    TrackfilterApi api(lib);

    const struct {
        const char* pattern;
        const char* bytes;
    } cases[] = {
        {"UBX-NAV-PVT", "<b5><62><1><7>"},
        {"UBX-nav-pvt", "<b5><62><1><7>"},
        {"UBX-0x01-0x07", "<b5><62><1><7>"},
        {"UBX-NAV-XYZ", "<b5><62><1>"},
        {"UBX-NAV-SOL", "<b5><62><1>"},
        {"UBX-NAV-status", "<b5><62><1><3>"},
        {"UBX-TIM-TP", "<b5><62><d><1>"},
        {"UBX-TIM-X", "<b5><62><d><5>"},
        {"UBX-BAD", "<b5><62>"},
        {"UBX-0X02-0x10", "<b5><62><2><10>"},
    };
    for (const auto& c : cases) {
        api.clear();
        api.config((std::string("n;") + c.pattern + "=5,0").c_str());
        EXPECT_EQ(std::string(api.getrules("n", 0)),
                  std::string("Chain: n, Profile: 0, Rules: 1\n") + c.bytes + "=5,0\n")
            << c.pattern;
    }

    api.clear();
    api.config("n;UBX-NAV-PVT=5,0;UBX-nav-pvt=6,0;UBX-0x01-0x07=7,0;UBX-NAV=-1,0");
    EXPECT_STREQ(api.getrules("n", 0),
                 "Chain: n, Profile: 0, Rules: 2\n<b5><62><1><7>=7,0\n<b5><62><1>=-1,0\n");
    const std::string pvt("\xb5\x62\x01\x07\x5c\x00", 6);
    EXPECT_EQ(api.filter(pvt.data(), 6, "n"), 1);
    EXPECT_EQ(api.filter(pvt.data(), 6, "n"), 1);  // within the half second
    EXPECT_EQ(api.filter("\xb5\x62\x01\x03", 4, "n"), 1);
    EXPECT_EQ(api.filter("\xb5\x00\x01\x07", 4, "n"), 1);  // not UBX, no rule
}

}  // namespace
