// libtrackfilter loaded with dlopen by a host whose monotonic and wall clocks the test moves.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fake_clock.h"
#include "library_handle.h"
#include "trackfilter_api.h"

namespace {

class TrackfilterHost : public ::testing::Test {
  protected:
    // clear() drops rules that an earlier test may have left, should the library have stayed
    // loaded.
    TrackfilterHost() : lib_(TRACKFILTER_PATH), api_(lib_) { api_.clear(); }

    int pass(const std::string& message, const char* chain = "c") {
        return api_.filter(message.data(), static_cast<int>(message.size()), chain);
    }

    // Must stay declared before api_, which looks its symbols up in it and must not outlive it.
    LibraryHandle lib_;
    TrackfilterApi api_;
};

// Marks a step that leaves the odometer alone, so no case can use this value as a reading.
constexpr uint32_t kOdoUnchanged = 0xffffffff;
constexpr double kNow = 0;

struct Step {
    double after_s;  // clock advance before the message
    uint32_t odo;    // odometer distance set before it, unless kOdoUnchanged
    const char* message;
    int passes;
};

// A rule line is the chain name, then pattern=seconds,distance entries separated by semicolons.
struct FilterCase {
    const char* name;
    const char* rules;
    std::vector<Step> steps;
};

// In the first case messages come at 0, 0.3, 2, 4.95 and 5.55 s. The second passes as part of a
// burst without moving the stamp, since 4.95 s is still enough for the limit of 5. The hour case
// bounds the slack: 3599.8 s is too early, 3599.95 s is not.
TEST_F(TrackfilterHost, FilterCases) {
    // A distance must be exceeded, not just reached: with a limit of 100, a reading of 100 is held
    // back and 101 passes. Passing by either limit renews both stamps. In the case with both, the
    // pass by time at reading 170 makes 260 too near and 271 far enough. A time of -1 passes
    // always, while 0,0 blocks.
    const FilterCase cases[] = {
        {"time with slack and burst",
         "c;$G?RMC=5,0",
         {{kNow, kOdoUnchanged, "$GPRMC,1", 1},
          {0.3, kOdoUnchanged, "$GPRMC,2", 1},
          {1.7, kOdoUnchanged, "$GPRMC,3", 0},
          {2.95, kOdoUnchanged, "$GPRMC,4", 1},
          {0.6, kOdoUnchanged, "$GPRMC,5", 0}}},
        {"wildcard and case",
         "c;$G?RMC=5,0",
         {{kNow, kOdoUnchanged, "$gnrmc,1", 1},
          {1, kOdoUnchanged, "$GLRMC,2", 0},
          {0, kOdoUnchanged, "$G?RMC,3", 0},
          {0, kOdoUnchanged, "??????", 0},
          {0, kOdoUnchanged, "$GPGGA", 1},
          {0, kOdoUnchanged, "$GP", 1}}},
        {"a limit of an hour",
         "c;$GPGGA=3600,0",
         {{kNow, kOdoUnchanged, "$GPGGA", 1},
          {2200, kOdoUnchanged, "$GPGGA", 0},
          {1399.8, kOdoUnchanged, "$GPGGA", 0},
          {0.15, kOdoUnchanged, "$GPGGA", 1},
          {3000, kOdoUnchanged, "$GPGGA", 0}}},
        {"distance from the odometer",
         "c;$G?RMC=0,100",
         {{kNow, 0, "$GPRMC", 0},
          {1, 100, "$GPRMC", 0},
          {1, 101, "$GPRMC", 1},
          {1, 150, "$GPRMC", 0},
          {1, 202, "$GPRMC", 1}}},
        {"odometer across the signed boundary",
         "c;$G?RMC=0,100",
         {{kNow, 0x7ffffff0, "$GPRMC", 1},
          {1, 0x80000050, "$GPRMC", 0},
          {1, 0x80000060, "$GPRMC", 1}}},
        {"time or distance, from one stamp",
         "c;$G?RMC=10,100",
         {{kNow, 0, "$GPRMC", 1},
          {1, 150, "$GPRMC", 1},
          {9.5, 160, "$GPRMC", 0},
          {1, 170, "$GPRMC", 1},
          {1, 260, "$GPRMC", 0},
          {0, 271, "$GPRMC", 1}}},
        {"always and never",
         "c;$GPGSV=-1,0;$GPVTG=0,0",
         {{kNow, kOdoUnchanged, "$GPGSV", 1},
          {0, kOdoUnchanged, "$GPGSV", 1},
          {0, kOdoUnchanged, "$GPVTG", 0}}},
        {"first matching rule decides",
         "c;$GPRMC=0,0;$G?RMC=-1,0",
         {{kNow, kOdoUnchanged, "$GPRMC", 0}, {0, kOdoUnchanged, "$GNRMC", 1}}},
        {"UBX frames by number",
         "c;UBX-0x01-0x07=10,0",
         {{kNow, kOdoUnchanged, "\xb5\x62\x01\x07\x5c", 1},
          {2, kOdoUnchanged, "\xb5\x62\x01\x07", 0},
          {0, kOdoUnchanged, "\xb5\x62\x01\x02", 1}}},
    };
    for (const FilterCase& c : cases) {
        SCOPED_TRACE(c.name);
        api_.clear();
        api_.odoset(0, 0);
        // Zero is no failure here, as config also returns it for valid rules that have no distance
        // limit.
        ASSERT_GE(api_.config(c.rules), 0);
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step& step = c.steps[i];
            // Clock and odometer are moved before the message is sent, because the filter judges
            // it by their values at that moment.
            advance_monotonic(step.after_s);
            if (step.odo != kOdoUnchanged)
                api_.odoset(step.odo, step.odo);
            EXPECT_EQ(pass(step.message), step.passes) << "step " << i << ": " << step.message;
        }
    }
}

// The wall clock goes back a day and then ahead by two, yet just the 1 + 4 monotonic seconds count
// towards the limit of 5.
TEST_F(TrackfilterHost, WallClockStepsDoNotOpenOrCloseARule) {
    api_.config("c;$G?RMC=5,0");
    EXPECT_EQ(pass("$GPRMC"), 1);
    advance_monotonic(1);
    step_wall_clock(-86400);
    EXPECT_EQ(pass("$GPRMC"), 0);
    step_wall_clock(2 * 86400);
    EXPECT_EQ(pass("$GPRMC"), 0);
    advance_monotonic(4);
    EXPECT_EQ(pass("$GPRMC"), 1);
}

TEST_F(TrackfilterHost, ShortMessagesAndOddArguments) {
    api_.config(
        "c;$G???"
        "?=0,0");
    EXPECT_EQ(pass("$GP"), 1);  // shorter than the pattern, '?' or not
    EXPECT_EQ(pass("$GPXYZ"), 0);
    // The rule would block this message, but a null chain, a negative length or a null message
    // lets it pass.
    EXPECT_EQ(api_.filter("$GPXYZ", 6, nullptr), 1);
    EXPECT_EQ(api_.filter("$GPXYZ", -1, "c"), 1);
    EXPECT_EQ(api_.filter(nullptr, 6, "c"), 1);
    EXPECT_EQ(pass("$GPXYZ", "unknown chain"), 1);
    EXPECT_EQ(api_.config(nullptr), 0);
    // Nothing is compared for these two calls; they only have to return.
    api_.modify(nullptr, "$G????", 1, 1);
    api_.reset(nullptr, nullptr);
}

TEST_F(TrackfilterHost, RuleLinesChainsAndProfiles) {
    const struct {
        const char* line;
        // In these lines the result equals the number of rules with a distance above zero, not of
        // rules stored: the first line stores two and returns 1, and "$GPGSA=1" is stored but
        // returns 0.
        int result;
    } lines[] = {
        {"gps:2;$G?RMC=5,100;$G?GGA=0,-1", 1},
        {"gps:2;$G?RMC=7,0", 0},  // same pattern: new limits, no second rule
        {"gps:0;$GPGSA=1", 0},
        {"gps:-3;$GPGSV=2,5", 1},
        {"gps:x;$GPVTG=3,", 0},
        {"# gps;$GPZDA=1,1", 0},
        {"", 0},
        {"gps", 0},
        {"gps;#$GPTXT=1,1;=4,4;$GPGLL", 0},
        {"ubx;UBX=1,2;UBX-0x02=3,4", 2},
        {"spaced ; $GPRMC = 4 , 9 ;", 1},
    };
    for (const auto& l : lines)
        EXPECT_EQ(api_.config(l.line), l.result) << l.line;

    // Profile -1 lists every profile of the chain. The lines with profile -3 and x ended up in
    // profile 0, and a limit left out reads as 0.
    EXPECT_STREQ(api_.getrules("gps", -1),
                 "Chain: gps, Profile: 0, Rules: 3\n$GPGSA=1,0\n$GPGSV=2,5\n$GPVTG=3,0\n"
                 "Chain: gps, Profile: 2, Rules: 2\n$G?RMC=7,0\n$G?GGA=0,-1\n");
    // An empty chain name selects all chains, listed by name. Bytes of UBX patterns are shown in
    // hexadecimal within angle brackets.
    EXPECT_STREQ(api_.getrules("", 0),
                 "Chain: gps, Profile: 0, Rules: 3\n$GPGSA=1,0\n$GPGSV=2,5\n$GPVTG=3,0\n"
                 "Chain: spaced, Profile: 0, Rules: 1\n$GPRMC=4,9\n"
                 "Chain: ubx, Profile: 0, Rules: 2\n<b5><62>=1,2\n<b5><62><2>=3,4\n");

    EXPECT_EQ(pass("$GPRMC", "gps"), 1);
    EXPECT_EQ(pass("$GPRMC", "gps"), 1);  // profile 0 has no RMC rule
    api_.profile("gps", 2);
    // A negative profile is ignored, so 2 stays current.
    api_.profile("gps", -1);
    EXPECT_EQ(api_.getprofile("gps"), 2);
    EXPECT_EQ(pass("$GPRMC", "gps"), 1);
    advance_monotonic(1);
    EXPECT_EQ(pass("$GPRMC", "gps"), 0);
    // The distance of -1 lets GGA pass every time, as a time of -1 does.
    EXPECT_EQ(pass("$GNGGA", "gps"), 1);
    api_.profile("empty", 4);
    const std::string profiles = api_.getprofiles();
    EXPECT_EQ(profiles.rfind("Current filter profiles:\n", 0), 0u) << profiles;
    EXPECT_NE(profiles.find("\nempty: 4\ngps: 2\n"), std::string::npos) << profiles;
    EXPECT_EQ(api_.getprofiles(), api_.buffer);

    // Limits of 0,0 would block GGA, so its passing shows that the rule in the current profile 2
    // was left as it was.
    api_.modify("gps", "$G?GGA", 0, 0);  // profile 0 has no such rule
    EXPECT_EQ(pass("$GNGGA", "gps"), 1);
    api_.profile("gps", 0);
    api_.modify("gps", "$GPGSA", 0, 0);
    EXPECT_EQ(pass("$GPGSA", "gps"), 0);

    api_.clear();
    EXPECT_STREQ(api_.getrules("", -1), "");
    // clear() removes the rules but keeps the profile chosen for each chain, even for one that
    // never had rules.
    EXPECT_EQ(api_.getprofile("empty"), 4);
}

TEST_F(TrackfilterHost, ResetSelectors) {
    api_.config("r;$GPRMC=60,0");
    api_.config("r:1;$GPRMC=60,0");
    api_.config("r:2;$GPRMC=60,0");
    // Gives each profile a recent stamp. The second that follows leaves the half-second burst
    // window, in which a message would pass without any reset.
    const auto stamp_all = [&] {
        for (int profile : {0, 1, 2}) {
            api_.profile("r", profile);
            pass("$GPRMC", "r");
        }
        advance_monotonic(1);
    };
    // Returns the profiles whose rule lets a message through, which are those that were reset. All
    // six cases together take about 12 s, so no limit of 60 s runs out by itself.
    const auto passing = [&] {
        std::string profiles;
        for (int profile : {0, 1, 2}) {
            api_.profile("r", profile);
            if (pass("$GPRMC", "r") == 1)
                profiles += std::to_string(profile);
        }
        advance_monotonic(1);
        return profiles;
    };
    // A null selector and "-1" act like "all". "junk" resets profile 0 although 2 is current, so
    // it is read as the number 0 and not as "current".
    const struct {
        const char* selector;
        int current;
        const char* passing;
    } cases[] = {{"current", 1, "1"}, {"all", 0, "012"}, {nullptr, 0, "012"},
                 {"2", 0, "2"},       {"-1", 0, "012"},  {"junk", 2, "0"}};
    for (const auto& c : cases) {
        stamp_all();
        // Has to follow stamp_all, which leaves profile 2 current.
        api_.profile("r", c.current);
        api_.reset("r", c.selector);
        EXPECT_EQ(passing(), c.passing) << (c.selector ? c.selector : "null");
    }
}

// The 200 rule lines need 1890 characters, more than the buffer holds. The text is cut at 1023
// plus the terminator, while the heading still gives the full count of 200.
TEST_F(TrackfilterHost, LongRuleListsAreCutToTheBuffer) {
    for (int i = 0; i < 200; ++i)
        api_.config(("long;$P" + std::to_string(i) + "=1,1").c_str());
    const std::string rules = api_.getrules("long", 0);
    EXPECT_EQ(rules.size(), 1023u);
    EXPECT_EQ(rules.rfind("Chain: long, Profile: 0, Rules: 200\n$P0=1,1\n", 0), 0u);
    api_.dump();
}

}  // namespace
