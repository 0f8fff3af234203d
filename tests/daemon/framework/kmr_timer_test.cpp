// The timer table driven by hand: tick() stands for the alarm, timer_tick_handler for the walk.
#include "framework/kmr_timer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Log {
    kmr_timer* table;
    std::vector<std::string> fired;
};

// Two-argument callback: arg names the timer, object is the log.
void record(void* arg, void* object) {
    static_cast<Log*>(object)->fired.push_back(static_cast<const char*>(arg));
}

void record_one(void* arg) {
    static_cast<Log*>(arg)->fired.push_back("one-arg");
}

class TimerTable : public ::testing::Test {
  protected:
    // Advances the count by ticks, walking after each one as the event loop does.
    void advance(int ticks) {
        for (int i = 0; i < ticks; ++i) {
            table_.tick();
            table_.timer_tick_handler(0);
        }
    }
    int create(int delay, int repeat, const char* name) {
        return table_.create_timer(delay, repeat, record, const_cast<char*>(name), &log_);
    }
    std::vector<std::string> take() { return std::exchange(log_.fired, {}); }

    kmr_timer table_;
    Log log_{&table_, {}};
};

TEST_F(TimerTable, DueAfterFourTicksPerSecond) {
    advance(100);
    create(1, 0, "a");
    advance(3);
    EXPECT_TRUE(take().empty());
    advance(1);
    EXPECT_EQ(take(), std::vector<std::string>{"a"});
    EXPECT_EQ(table_.get_numtimer(), 0);
}

TEST_F(TimerTable, ZeroDelayAtCountZeroFiresAtTheNextWalk) {
    create(0, 0, "now");
    table_.timer_tick_handler(0);
    EXPECT_EQ(take(), std::vector<std::string>{"now"});
}

TEST_F(TimerTable, PeriodicKeepsItsIdAndFiresOncePerWalk) {
    const int id = create(2, 1, "p");
    advance(7);
    EXPECT_TRUE(take().empty());
    advance(1);
    EXPECT_EQ(take().size(), 1u);
    EXPECT_EQ(table_.find_timer(record, const_cast<char*>("p"), &log_), id);
    advance(4);
    EXPECT_EQ(take().size(), 1u);

    // A late walk fires once and shifts the later firings (no catch-up).
    for (int i = 0; i < 12; ++i)
        table_.tick();
    table_.timer_tick_handler(0);
    EXPECT_EQ(take().size(), 1u);
    advance(3);
    EXPECT_TRUE(take().empty());
    advance(1);
    EXPECT_EQ(take().size(), 1u);
}

TEST_F(TimerTable, WalkOrderAndStoppedEntries) {
    create(1, 0, "first");
    const int stopped = create(0, 0, "stopped");
    create(1, 0, "second");
    table_.create_timer(1, 0, record_one, &log_);
    table_.stop_timer(static_cast<unsigned>(stopped));
    advance(4);
    EXPECT_EQ(take(), (std::vector<std::string>{"first", "second", "one-arg"}));
    // The stopped timer stays in the table and is found, but never fires.
    EXPECT_EQ(table_.get_numtimer(), 1);
    EXPECT_EQ(table_.find_timer(record, const_cast<char*>("stopped"), &log_), stopped);
    advance(8);
    EXPECT_TRUE(take().empty());
}

TEST_F(TimerTable, DeleteMarksUntilTheWalkReachesTheEntry) {
    const int id = create(5, 0, "late");
    table_.delete_timer(0u);
    table_.delete_timer(static_cast<unsigned>(id));
    EXPECT_EQ(table_.get_numtimer(), 1);
    advance(1);
    EXPECT_EQ(table_.get_numtimer(), 0);
    EXPECT_EQ(table_.find_timer(record_one, &log_), 0);
    table_.create_timer(1, 0, record_one, &log_);
    table_.delete_timer(record_one, &log_);
    advance(8);
    EXPECT_TRUE(take().empty());
}

// Callbacks that change the table from inside the walk.
struct Action {
    const char* name;
    void (*act)(Log&, Action&);
    int id = 0;
};

void act(void* arg, void* object) {
    auto* a = static_cast<Action*>(arg);
    auto& log = *static_cast<Log*>(object);
    log.fired.push_back(a->name);
    a->act(log, *a);
}

TEST_F(TimerTable, CallbacksChangingTheTable) {
    // A periodic timer deleting itself from its callback never fires again.
    Action self_delete{
        "self", [](Log& log, Action& a) { log.table->delete_timer(static_cast<unsigned>(a.id)); }};
    self_delete.id = table_.create_timer(1, 1, act, &self_delete, &log_);
    advance(40);
    EXPECT_EQ(take(), std::vector<std::string>{"self"});
    EXPECT_EQ(table_.get_numtimer(), 0);

    // A one-shot creating a zero-delay timer: the new one fires in the same walk.
    Action spawn{"spawn", [](Log& log, Action&) {
                     log.table->create_timer(0, 0, record, const_cast<char*>("spawned"), &log);
                 }};
    table_.create_timer(0, 0, act, &spawn, &log_);
    table_.timer_tick_handler(0);
    EXPECT_EQ(take(), (std::vector<std::string>{"spawn", "spawned"}));

    // Clearing from inside a periodic callback empties the table and drops the timer itself.
    Action clear{"clear", [](Log& log, Action&) { log.table->clear_timer(); }};
    create(0, 0, "due-before");
    table_.create_timer(0, 1, act, &clear, &log_);
    create(1, 0, "cleared");
    advance(1);
    EXPECT_EQ(take(), (std::vector<std::string>{"due-before", "clear"}));
    advance(12);
    EXPECT_TRUE(take().empty());
    EXPECT_EQ(table_.get_numtimer(), 0);
}

TEST_F(TimerTable, NestedWalkFromACallback) {
    // A callback that runs a nested loop walks the table again; neither walk fires a timer twice.
    Action nested{"outer", [](Log& log, Action&) {
                      log.table->tick();
                      log.table->timer_tick_handler(0);
                  }};
    table_.create_timer(0, 1, act, &nested, &log_);
    create(0, 0, "inner");
    table_.tick();
    table_.timer_tick_handler(0);
    EXPECT_EQ(take(), (std::vector<std::string>{"outer", "inner"}));
    EXPECT_EQ(table_.get_numtimer(), 1);
}

}  // namespace
