/*
 * Drives a FragmentBacklog, a run of consecutively numbered buffers taken from a PacketCache, and
 * checks how it grows, shrinks and refuses. reserve() extends the run up to the number asked for
 * and returns its buffer, or null with the reason in state(); find() looks a number up; trim()
 * drops buffers from the front and moves the base. The tests also watch the cache's counts, so a
 * buffer lost or kept too long shows.
 */
#include "tunnel/fragmentbacklog.h"

#include <gtest/gtest.h>

#include <vector>

#include "log_capture.h"

namespace {

constexpr uint32_t kLimit = 100;
constexpr uint32_t kLookahead = 50;

// The cache belongs to the fixture and so outlives the backlog each test creates, which returns
// its buffers on destruction.
struct Backlog : ::testing::Test {
    void SetUp() override { ASSERT_TRUE(cache.resize(200)); }

    PacketCache cache;
};

TEST_F(Backlog, ReserveStatesFollowTheNumberRelativeToBaseEndAndLimit) {
    FragmentBacklog backlog(cache, kLimit, kLookahead);
    // trim() takes a count, not a fragment number; it equals the new base here only because the
    // base starts at 0.
    backlog.trim(1000);  // base 1000, nothing held
    struct Case {
        uint32_t number;
        BacklogState state;
        uint32_t sizeAfter;
    };
    // The cases share one backlog and depend on their order. With 1009 as the last number held, a
    // lookahead of 50 allows 1059 but not 1060; once 1059 is held, 1100 is near enough but would
    // be the 101st entry.
    const Case cases[] = {
        {1009, BacklogState::kOk, 10},  // grows to hold 1000..1009
        {1004, BacklogState::kOk, 10},  // inside
        {1009 + kLookahead + 1, BacklogState::kTooFarAhead, 10},
        {999, BacklogState::kBehind, 10},  // just behind the base
        {1059, BacklogState::kOk, 60},
        {1000 + kLimit, BacklogState::kLimitReached, 60},  // within the lookahead, past the limit
        {1000 + kLimit - 1, BacklogState::kOk, kLimit},
    };
    for (const Case& c : cases) {
        FragmentBuffer* entry = backlog.reserve(c.number);
        EXPECT_EQ(entry != nullptr, c.state == BacklogState::kOk) << c.number;
        EXPECT_EQ(backlog.state(), c.state) << c.number;
        EXPECT_EQ(backlog.size(), c.sizeAfter) << c.number;
    }
    EXPECT_EQ(cache.inUse(), kLimit);
    EXPECT_EQ(backlog.find(1000 + kLimit), nullptr);
    EXPECT_EQ(backlog.state(), BacklogState::kOutside);
}

TEST_F(Backlog, ReserveTakesNothingWhenTheCacheLacksBuffersForTheGap) {
    FragmentBacklog backlog(cache, kLimit, kLookahead);
    std::vector<FragmentBuffer*> held;
    while (cache.available() > 3)
        held.push_back(cache.take());
    EXPECT_EQ(backlog.reserve(3), nullptr);  // needs four
    EXPECT_EQ(backlog.state(), BacklogState::kCacheExhausted);
    EXPECT_EQ(backlog.size(), 0u);
    EXPECT_EQ(cache.available(), 3u);
    // Numbers 0 to 2 need exactly the three buffers left, so the refused call neither took any nor
    // spoiled the backlog.
    EXPECT_NE(backlog.reserve(2), nullptr);
    EXPECT_EQ(cache.available(), 0u);
    for (FragmentBuffer* b : held)
        cache.giveBack(b);
}

TEST_F(Backlog, NewEntriesAreClearedAndTrimGivesBuffersBack) {
    {
        FragmentBacklog backlog(cache, kLimit, kLookahead);
        FragmentBuffer* dirty = cache.take();
        // Leaves stale values behind, so the zeros checked below can only come from reserve()
        // clearing the entry.
        dirty->length = 77;
        dirty->flag = 1;
        cache.giveBack(dirty);
        FragmentBuffer* entry = backlog.reserve(0);
        ASSERT_EQ(entry, dirty);  // the buffer given back last comes first
        EXPECT_EQ(entry->length, 0);
        EXPECT_EQ(entry->flag, 0);

        // Fills in 0 to 9; trimming four drops 0 to 3 and leaves six, 4 to 9.
        backlog.reserve(9);
        backlog.trim(4);
        EXPECT_EQ(backlog.base(), 4u);
        EXPECT_EQ(backlog.size(), 6u);
        EXPECT_EQ(cache.inUse(), 6u);
        EXPECT_NE(backlog.find(4), nullptr);
        EXPECT_EQ(backlog.find(3), nullptr);
    }
    EXPECT_EQ(cache.inUse(), 0u);  // the destructor gives back the rest
}

TEST_F(Backlog, TrimmingMoreThanHeldTrimsAllAndStillMovesTheBaseAsAsked) {
    FragmentBacklog backlog(cache, kLimit, kLookahead);
    // Holds 0, 1 and 2, so a trim of five asks for two more than there are.
    backlog.reserve(2);
    LogCapture log;
    backlog.trim(5);
    EXPECT_TRUE(log.contains("Trimming too many fragments from flow"));
    EXPECT_EQ(backlog.size(), 0u);
    EXPECT_EQ(backlog.base(), 5u);
    EXPECT_EQ(cache.inUse(), 0u);
}

// Trims and growth while the ring's front has wrapped keep every number on its own buffer.
TEST_F(Backlog, RingKeepsNumbersOnTheirBuffersAcrossWrapAndGrowth) {
    // The run reaches 120 entries, which kLimit would refuse.
    FragmentBacklog backlog(cache, 150, 150);
    uint32_t next = 0;
    auto fill_to = [&](uint32_t end) {
        for (; next < end; ++next) {
            FragmentBuffer* entry = backlog.reserve(next);
            ASSERT_NE(entry, nullptr) << next;
            // Stamps each buffer with its own number, so a mix-up in the ring shows when they are
            // read back.
            entry->reserved = next;
        }
    };
    // 0 to 59 go in and 50 are trimmed, leaving ten; filling to 110 makes 60, which still fit in
    // 64. Trimming 30 leaves 80 to 109, and filling to 200 needs 120 entries.
    fill_to(60);
    backlog.trim(50);
    fill_to(110);  // wraps the 64-entry ring
    backlog.trim(30);
    fill_to(200);  // grows it while wrapped
    ASSERT_EQ(backlog.base(), 80u);
    ASSERT_EQ(backlog.size(), 120u);
    for (uint32_t n = 80; n < 200; ++n)
        EXPECT_EQ(backlog.find(n)->reserved, n);
    EXPECT_EQ(cache.inUse(), 120u);
}

// Numbers wrap at 32 bits: the backlog works the same across the wrap.
TEST_F(Backlog, FragmentNumbersWrapAround) {
    FragmentBacklog backlog(cache, kLimit, kLookahead);
    backlog.trim(0xfffffffe);
    ASSERT_NE(backlog.reserve(1), nullptr);  // 0xfffffffe, 0xffffffff, 0, 1
    EXPECT_EQ(backlog.size(), 4u);
    // 0xfffffffe + 3 wraps to 1, leaving that one entry.
    backlog.trim(3);
    EXPECT_EQ(backlog.base(), 1u);
    // As a plain number 0xffffffff is above the base of 1, but modulo 2^32 it lies two behind it.
    EXPECT_EQ(backlog.reserve(0xffffffff), nullptr);
    EXPECT_EQ(backlog.state(), BacklogState::kBehind);
}

}  // namespace
