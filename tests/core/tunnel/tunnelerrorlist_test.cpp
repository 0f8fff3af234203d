/*
 * Checks how error entries are gathered, merged, limited and handed over as a JSON report, and how
 * a restart request travels beside them. Entries go in through add and come out together through
 * takeReport, which empties the list and holds back the next report until the interval has passed.
 * The time is an argument, so the tests step it by hand instead of waiting.
 */
#include "tunnel/tunnelerrorlist.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"

namespace {

using nlohmann::json;

// Far from the start of the clock, so the first report is due at once.
constexpr uint64_t kNow = 1'000'000'000;

// Gives a null JSON value when no report is due; its size is 0, so a size check fails cleanly
// instead of reading an empty optional.
json report_of(TunnelErrorList& list, uint64_t now = kNow) {
    const auto report = list.takeReport(now);
    return report ? json::parse(*report) : json();
}

TEST(TunnelErrorList, OnlyARepeatOfTheLastEntryIsCoalesced) {
    TunnelErrorList list;
    LogCapture log;
    for (int i = 0; i < 3; ++i)
        list.add(3, "A", false);
    list.add(3, "B", false);
    list.add(3, "A", false);
    list.add(1, "A", false);
    EXPECT_TRUE(log.contains("Internal Error #3: A"));

    const auto report = list.takeReport(kNow);
    ASSERT_TRUE(report);
    // The first "A" makes the entry and the next two raise its count to 2. The later "A" entries
    // start afresh because "B", then another type, came between.
    EXPECT_EQ(*report, R"([{"message":"A","repetitions":2,"type":3},)"
                       R"({"message":"B","repetitions":0,"type":3},)"
                       R"({"message":"A","repetitions":0,"type":3},)"
                       R"({"message":"A","repetitions":0,"type":1}])");
    EXPECT_TRUE(log.contains("Reporting 4 errors to remote"));
    EXPECT_FALSE(list.takeReport(kNow + TunnelErrorList::kReportIntervalUs)) << "list emptied";
}

TEST(TunnelErrorList, AFullListDropsNewErrorsButCountsRepeats) {
    TunnelErrorList list;
    // Numbers 0 to 64 are one more than fits: "error 64" is dropped, so "error 63" stays last and
    // takes both repeats below.
    for (int i = 0; i < 65; ++i)
        list.add(0, "error " + std::to_string(i), false);
    list.add(0, "error 63", false);
    list.add(0, "error 63", false);
    const json report = report_of(list);
    ASSERT_EQ(report.size(), TunnelErrorList::kMaxEntries);
    EXPECT_EQ(report.back()["message"], "error 63");
    EXPECT_EQ(report.back()["repetitions"], 2);

    list.add(0, "after the report", false);
    EXPECT_EQ(report_of(list, kNow + TunnelErrorList::kReportIntervalUs).size(), 1u);
}

TEST(TunnelErrorList, ReportsAreAtLeastThirtyMillisecondsApart) {
    TunnelErrorList list;
    // An empty take does not start the interval, or the report at the same kNow below would be
    // refused.
    EXPECT_FALSE(list.takeReport(kNow)) << "nothing to report";
    list.add(2, "first", false);
    ASSERT_EQ(report_of(list).size(), 1u);
    list.add(2, "second", false);
    EXPECT_FALSE(list.takeReport(kNow + TunnelErrorList::kReportIntervalUs - 1));
    const json later = report_of(list, kNow + TunnelErrorList::kReportIntervalUs);
    ASSERT_EQ(later.size(), 1u);
    EXPECT_EQ(later[0]["message"], "second");
}

TEST(TunnelErrorList, RestartFlagIsTakenOnce) {
    TunnelErrorList list;
    list.add(1, "no restart", false);
    EXPECT_FALSE(list.takeRestart());
    list.add(1, "restart", true);
    EXPECT_TRUE(list.takeRestart());
    EXPECT_FALSE(list.takeRestart());
    list.requestRestart();
    EXPECT_TRUE(list.takeRestart());
}

// Entries are escaped into the report; however long they are, the report fits its packet.
TEST(TunnelErrorList, ReportFitsTheSixteenBitLength) {
    TunnelErrorList list;
    // The changing type keeps the entries apart. Character 1 has to be escaped in JSON, so the
    // texts together far exceed 65535 bytes.
    for (int i = 0; i < 64; ++i)
        list.add(i, std::string(2000, char(1)), false);
    const auto report = list.takeReport(kNow);
    ASSERT_TRUE(report);
    EXPECT_LE(report->size(), 0xffffu);
    EXPECT_FALSE(json::parse(*report).empty());
}

TEST(TunnelErrorList, ThreadsRecordingTogetherLoseNoRepeat) {
    TunnelErrorList list;
    logging::set_stderr_verbosity(logging::kError - 1);
    constexpr int kThreads = 4;
    constexpr int kEach = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kEach; ++i)
                list.add(4, "same", false);
        });
    for (std::thread& thread : threads)
        thread.join();
    logging::set_stderr_verbosity(logging::kInfo);
    const json report = report_of(list);
    ASSERT_EQ(report.size(), 1u);
    // Of the 2000 adds, one creates the entry and 1999 are repeats.
    EXPECT_EQ(report[0]["repetitions"], kThreads * kEach - 1);
}

}  // namespace
