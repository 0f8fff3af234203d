// The event loop in forked test daemons: timers, signals, descriptor dispatch.
#include "framework/kmr_daemon.h"

#include <gtest/gtest.h>
#include <sys/time.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>

#include "forked_daemon.h"

namespace {

using std::chrono::milliseconds;

// Milliseconds on the steady clock. Its zero point is arbitrary, so only the difference of two
// calls has a meaning, and setting the system time does not disturb it.
int64_t now_ms() {
    return std::chrono::duration_cast<milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Global because the timer callbacks capture nothing. The daemon sets it just before entering its
// loop, and the fork keeps that value out of the test process.
int64_t loop_start_ms;

// The daemon does the measuring and reports it in one line, which the test reads back with the
// same format. That line must be the first output, or sscanf finds fewer than six values.
TEST(EventLoop, TimersFireAndSighupEndsTheLoop) {
    ForkedDaemon daemon([] {
        static int oneshot = 0, periodic = 0;
        static int64_t oneshot_ms = 0;
        kmr_daemon* d = kmr();
        d->timer.create_timer(
            1, 0,
            [](void*) {
                ++oneshot;
                oneshot_ms = now_ms() - loop_start_ms;
            },
            nullptr);
        d->timer.create_timer(
            1, 1, [](void*) { ++periodic; }, nullptr);
        d->timer.create_timer(
            3, 0, [](void*) { raise(SIGHUP); }, nullptr);
        // clear_fd keeps the internal pipe, so the ticks go on.
        d->fd.add_fd(
            STDIN_FILENO, [](int, void*) { say("stdin callback"); }, nullptr);
        // Were the registration of standard input to survive this, its callback could print ahead
        // of the result line and spoil the scan.
        d->fd.clear_fd();

        loop_start_ms = now_ms();
        const int result = d->eventloop(true);
        const int64_t elapsed = now_ms() - loop_start_ms;
        itimerval left{};
        // Ticks come four to the second, so a timer still running shows in the microsecond fields.
        getitimer(ITIMER_REAL, &left);
        char line[160];
        snprintf(line, sizeof line,
                 "result %d oneshot %d at %lld periodic %d elapsed %lld armed %d", result, oneshot,
                 static_cast<long long>(oneshot_ms), periodic, static_cast<long long>(elapsed),
                 left.it_value.tv_usec != 0 || left.it_interval.tv_usec != 0);
        say(line);
        return 0;
    });
    ASSERT_EQ(daemon.wait(), 0) << daemon.output();
    int result, oneshot, periodic, armed;
    long long oneshot_ms, elapsed;
    ASSERT_EQ(sscanf(daemon.output().c_str(),
                     "result %d oneshot %d at %lld periodic %d elapsed %lld armed %d", &result,
                     &oneshot, &oneshot_ms, &periodic, &elapsed, &armed),
              6)
        << daemon.output();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(oneshot, 1);
    // Due at ticks 4, 8 and 12; a late walk may shift the third beyond the end at tick 12.
    EXPECT_GE(periodic, 2);
    EXPECT_LE(periodic, 3);
    // Due after 1000 ms; the 50 ms below that allow for a first tick slightly out of step with the
    // measured start.
    EXPECT_GE(oneshot_ms, 950);
    EXPECT_GE(elapsed, 2950);
    EXPECT_EQ(armed, 0) << "interval timer still running after the loop returned";
}

// A callback runs a loop of its own, ended by SIGTERM; the outer loop must go on ticking.
TEST(EventLoop, ANestedLoopLeavesTheOuterLoopItsTicks) {
    ForkedDaemon daemon([] {
        kmr()->timer.create_timer(
            1, 0,
            [](void*) {
                kmr()->timer.create_timer(
                    1, 0, [](void*) { raise(SIGTERM); }, nullptr);
                // A loop that stays returns 15 for SIGTERM. This call blocks inside the outer
                // loop's callback until then.
                say("nested " + std::to_string(kmr()->eventloop(true)));
                // Needs ticks from the outer loop. Had the inner loop stopped the interval timer
                // on its way out, this SIGHUP would never come and the outer loop would not end.
                kmr()->timer.create_timer(
                    1, 0, [](void*) { raise(SIGHUP); }, nullptr);
            },
            nullptr);
        const int result = kmr()->eventloop(true);
        itimerval left{};
        getitimer(ITIMER_REAL, &left);
        // The outermost loop does stop the timer when it returns, so armed must be 0 here.
        say("outer " + std::to_string(result) + " armed " +
            std::to_string(left.it_interval.tv_usec != 0));
        return 0;
    });
    constexpr int kEndMs = 8000;
    EXPECT_EQ(daemon.wait(kEndMs), 0) << daemon.output();
    EXPECT_EQ(daemon.output(), "nested 15\nouter 0 armed 0\n");
}

// SIGHUP makes the loop return 0 whatever stay says. SIGTERM and SIGINT make it return 15 with
// stay set, and end the process with status 1 without it.
TEST(EventLoop, SignalsEndTheLoopOrTheProcess) {
    const struct {
        int signal;
        bool stay;
        int exit_status;
    } cases[] = {
        {SIGHUP, true, 0},  {SIGHUP, false, 0},  {SIGTERM, true, 15},
        {SIGINT, true, 15}, {SIGTERM, false, 1}, {SIGINT, false, 1},
    };
    for (const auto& c : cases) {
        const bool stay = c.stay;
        ForkedDaemon daemon([stay] {
            kmr()->timer.create_timer(
                0, 0, [](void*) { say("ready"); }, nullptr);
            // The offset sets a returned result apart from an exit inside the loop: 0 leaves as
            // 100 and 15 as 115, neither of which can be taken for 1.
            return kmr()->eventloop(stay) + 100;
        });
        // The signal has to wait until the loop runs, since a SIGHUP that comes earlier is
        // forgotten.
        ASSERT_TRUE(daemon.wait_for("ready")) << daemon.output();
        daemon.signal(c.signal);
        const int status = daemon.wait();
        // Rules out a daemon killed by the signal's default action, which has no exit status to
        // compare.
        ASSERT_TRUE(WIFEXITED(status)) << strsignal(c.signal) << " stay " << stay;
        // 100 + the loop's result when it returned, exit(1) when the process ended inside it.
        EXPECT_EQ(WEXITSTATUS(status), c.exit_status == 1 ? 1 : 100 + c.exit_status)
            << strsignal(c.signal) << " stay " << stay << "\n"
            << daemon.output();
    }
}

TEST(EventLoop, SignalsBeforeTheLoop) {
    // A SIGHUP while no loop runs is forgotten; a SIGTERM stays and ends the next loop.
    ForkedDaemon daemon([] {
        // Has to come before the signals: with the default actions still in place, raise(SIGHUP)
        // would kill the process.
        kmr();
        raise(SIGHUP);
        raise(SIGTERM);
        // No timer is set to end this loop, so it returns only because the earlier SIGTERM was
        // kept.
        return kmr()->eventloop(true);
    });
    const int status = daemon.wait();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), kmr_daemon::kTerminated);
}

// Taking the byte empties the pipe, so the descriptor is not ready again on the next pass. The
// user pointer carries the name to print.
void report_and_read(int fd, void* name) {
    char byte;
    if (read(fd, &byte, 1) == 1)
        say(std::string("ran ") + static_cast<const char*>(name));
}

TEST(EventLoop, ReadyDescriptorsRunInAscendingOrder) {
    ForkedDaemon daemon([] {
        int a[2], b[2], c[2];
        if (pipe(a) || pipe(b) || pipe(c))
            return 2;
        // Each pipe holds its byte before the loop starts, so the three are ready together at the
        // first wait.
        for (int* p : {a, b, c})
            if (write(p[1], "x", 1) != 1)
                return 2;
        static int last;
        // Pipes opened one after another get rising numbers, so c[0] is the highest and its
        // callback, due last, ends the loop.
        last = c[0];
        auto* d = kmr();
        auto callback = [](int fd, void* name) {
            report_and_read(fd, name);
            if (fd == last)
                raise(SIGHUP);
        };
        // Registered in descending order, so the expected output cannot come from the order of
        // registration.
        d->fd.add_fd(c[0], callback, const_cast<char*>("c"));
        d->fd.add_fd(b[0], callback, const_cast<char*>("b"));
        d->fd.add_fd(a[0], callback, const_cast<char*>("a"));
        return d->eventloop(true);
    });
    ASSERT_EQ(daemon.wait(), 0) << daemon.output();
    EXPECT_EQ(daemon.output(), "ran a\nran b\nran c\n");
}

TEST(EventLoop, RemovedDescriptorsLeaveTheReadyQueue) {
    // All three are ready after one wait; the first callback withdraws the other two.
    ForkedDaemon daemon([] {
        int a[2], b[2], c[2];
        if (pipe(a) || pipe(b) || pipe(c))
            return 2;
        for (int* p : {a, b, c})
            if (write(p[1], "x", 1) != 1)
                return 2;
        static int others[2];
        others[0] = b[0];
        others[1] = c[0];
        auto* d = kmr();
        d->fd.add_fd(
            a[0],
            [](int fd, void* name) {
                report_and_read(fd, name);
                // The bytes in b and c stay unread, so a registration left behind would show up in
                // this pass or in a later one.
                kmr()->fd.remove_fd(others[0]);
                kmr()->fd.remove_fd(others[1]);
            },
            const_cast<char*>("a"));
        d->fd.add_fd(b[0], report_and_read, const_cast<char*>("b"));
        d->fd.add_fd(c[0], report_and_read, const_cast<char*>("c"));
        // Keeps the loop going for another second, time enough for a wrongly kept descriptor to
        // run.
        d->timer.create_timer(
            1, 0, [](void*) { raise(SIGHUP); }, nullptr);
        return d->eventloop(true);
    });
    ASSERT_EQ(daemon.wait(), 0) << daemon.output();
    EXPECT_EQ(daemon.output(), "ran a\n");
}

TEST(EventLoop, RegistrationsAndADescriptorClosedBehindItsBack) {
    ForkedDaemon daemon([] {
        int a[2], b[2];
        if (pipe(a) || pipe(b) || write(b[1], "x", 1) != 1)
            return 2;
        static int closed;
        closed = a[0];
        auto* d = kmr();
        auto never = [](int, void*) { say("closed descriptor ran"); };
        d->fd.add_fd(a[0], never, nullptr);
        char line[120];
        // Each call must be refused: a[0] is already registered, FD_SETSIZE is one past the
        // highest number an fd_set can hold, and -1 is no descriptor. The order in which the
        // arguments are evaluated therefore does not matter.
        snprintf(line, sizeof line, "again %d high %d negative %d",
                 d->fd.add_fd(a[0], never, nullptr), d->fd.add_fd(FD_SETSIZE, never, nullptr),
                 d->fd.add_fd(-1, never, nullptr));
        say(line);
        // This test has not registered descriptor 0; removing it must leave the other
        // registrations in place.
        d->fd.remove_fd(0);
        d->fd.add_fd(
            b[0],
            [](int fd, void* name) {
                report_and_read(fd, name);
                // By the time b runs, the loop has met the closed descriptor and must have dropped
                // it without a remove_fd call.
                say(kmr()->fd.find_fd(closed) ? "closed still registered" : "closed dropped");
                raise(SIGHUP);
            },
            const_cast<char*>("b"));
        // Closed while still registered, so the loop has to cope with a number that no longer
        // names an open file.
        close(a[0]);
        close(a[1]);
        return d->eventloop(true);
    });
    ASSERT_EQ(daemon.wait(), 0) << daemon.output();
    const std::string& out = daemon.output();
    EXPECT_NE(out.find("again -1 high -1 negative -1"), std::string::npos) << out;
    EXPECT_NE(out.find("Cannot watch descriptor 1024"), std::string::npos) << out;
    EXPECT_NE(out.find("ran b\nclosed dropped\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("closed descriptor ran"), std::string::npos) << out;
}

TEST(EventLoop, FdReadRepeatsReadsInterruptedByTheAlarm) {
    int data[2];
    ASSERT_EQ(pipe(data), 0);
    ForkedDaemon daemon([&data] {
        // The child's own copy of the writing end would keep the pipe from reaching end of file
        // when the test closes its copy.
        close(data[1]);
        static int in;
        in = data[0];
        kmr()->timer.create_timer(
            0, 0,
            [](void*) {
                say("ready");
                char buf[8] = {};
                // Called from a timer callback, so the ticks keep coming while it blocks. It asks
                // for 5 of the 8 zeroed bytes, which leaves the text terminated.
                const int n = kmr_fd::fd_read(in, buf, 5);
                say("read " + std::to_string(n) + " " + buf);
                raise(SIGHUP);
            },
            nullptr);
        return kmr()->eventloop(true);
    });
    close(data[0]);
    ASSERT_TRUE(daemon.wait_for("ready")) << daemon.output();
    // Several alarms fall into the blocked read.
    std::this_thread::sleep_for(milliseconds(700));
    // Three of the five bytes wanted: a short read must not end fd_read either. The other two
    // follow 300 ms later and complete "hello".
    ASSERT_EQ(write(data[1], "hel", 3), 3);
    std::this_thread::sleep_for(milliseconds(300));
    ASSERT_EQ(write(data[1], "lo", 2), 2);
    close(data[1]);
    ASSERT_EQ(daemon.wait(), 0) << daemon.output();
    EXPECT_NE(daemon.output().find("read 5 hello"), std::string::npos) << daemon.output();
}

}  // namespace
