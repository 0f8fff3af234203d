#include "eventloop/epollthread.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "eventloop/customepollhandler.h"
#include "log_capture.h"
#include "wait_until.h"

namespace {

constexpr int kShortWaitMs = 10;

// A handler on one or more pipes; the test writes to the pipes to make them readable.
class PipeHandler : public CustomEpollHandler {
  public:
    PipeHandler(EPollThread* thread, int pipes, bool* destroyed = nullptr)
        : CustomEpollHandler(thread), destroyed_(destroyed) {
        for (int i = 0; i < pipes; ++i) {
            int ends[2];
            EXPECT_EQ(pipe(ends), 0);
            EXPECT_TRUE(addHandle(ends[0]));
            writeEnds_.push_back(ends[1]);
        }
    }
    ~PipeHandler() override {
        for (int fd : writeEnds_)
            close(fd);
        if (destroyed_)
            *destroyed_ = true;
    }

    void fire(int pipe = 0) { ASSERT_EQ(write(writeEnds_[pipe], "x", 1), 1); }

    void onEvent(const epoll_event& event) override {
        ++events;
        if (action)
            action(event);
    }
    void onPass() override {
        ++passes;
        if (passAction)
            passAction();
    }
    bool canDelete() override { return deletable; }
    using CustomEpollHandler::deletePending;

    int events = 0;
    int passes = 0;
    bool deletable = true;
    std::function<void(const epoll_event&)> action;
    std::function<void()> passAction;

  private:
    bool* destroyed_;
    std::vector<int> writeEnds_;
};

// Runs the loop on the test's thread for one pass with the given hooks.
class OnePassThread : public EPollThread {
  public:
    OnePassThread() : EPollThread("test", kShortWaitMs, false) {}
    void onStart() override {
        if (startHook)
            startHook();
    }
    void onIteration() override {
        ++iterations;
        if (iterationHook)
            iterationHook();
        if (iterations >= passes)
            stop();
    }
    void onStop() override {
        stopped = true;
        if (stopHook)
            stopHook();
        EPollThread::onStop();
    }

    std::function<void()> startHook;
    std::function<void()> stopHook;
    std::function<void()> iterationHook;
    int passes = 1;
    int iterations = 0;
    bool stopped = false;
};

TEST(EPollThread, HooksRunAroundEveryPassAndStopBeforeRunSkipsTheWait) {
    OnePassThread idle;
    idle.passes = 3;
    idle.run();
    EXPECT_EQ(idle.iterations, 3);  // each pass ends on the wait's time-out
    EXPECT_TRUE(idle.stopped);
    EXPECT_NE(idle.lastResponse(), 0u);

    OnePassThread stopped;
    bool started = false;
    stopped.startHook = [&] { started = true; };
    stopped.stop();
    stopped.run();
    EXPECT_TRUE(started);
    EXPECT_EQ(stopped.iterations, 0);
    EXPECT_TRUE(stopped.stopped);
}

// Work left for later runs once per pass, after the pass's events, and the loop does not sit in
// its wait meanwhile; a handler destroyed with a pass pending is not called.
TEST(EPollThread, RequestedPassesRunOncePerPassWithoutWaiting) {
    EPollThread slow("test", 60'000, false);  // a wait that would stall the test
    PipeHandler worker(&slow, 1);
    bool destroyed = false;
    auto* doomed = new PipeHandler(&slow, 1, &destroyed);
    worker.passAction = [&] {
        if (worker.passes == 1)
            delete doomed;  // its pass was asked for after the worker's, in the same pass
        if (worker.passes < 5)
            worker.requestPass();
        else
            slow.stop();
    };
    worker.requestPass();
    worker.requestPass();  // asked once only
    doomed->requestPass();
    slow.run();
    EXPECT_EQ(worker.passes, 5);
    EXPECT_EQ(worker.events, 0);
    EXPECT_TRUE(destroyed);
}

TEST(EPollThread, SelfDeletionWaitsForTheRestOfTheBatch) {
    OnePassThread thread;
    bool destroyed = false;
    auto* handler = new PipeHandler(&thread, 2, &destroyed);
    handler->action = [&](const epoll_event&) {
        EXPECT_FALSE(destroyed);
        handler->deleteLater();
        handler->deleteLater();  // queued once only
    };
    handler->fire(0);
    handler->fire(1);
    thread.iterationHook = [&] { EXPECT_TRUE(destroyed); };
    thread.run();
    EXPECT_TRUE(destroyed);
}

TEST(EPollThread, DeletingAnotherHandlerOfTheSameBatch) {
    // Readiness order is the order of the writes: `first` is dispatched before `second`.
    struct Case {
        const char* name;
        bool direct;  // destroy at once instead of deleteLater
    } cases[] = {{"deleteLater", false}, {"direct", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        OnePassThread thread;
        bool secondDestroyed = false;
        auto* first = new PipeHandler(&thread, 1);
        auto* second = new PipeHandler(&thread, 1, &secondDestroyed);
        int secondEvents = 0;
        second->action = [&](const epoll_event&) { ++secondEvents; };
        first->action = [&](const epoll_event&) {
            if (c.direct)
                delete second;
            else
                second->deleteLater();
            first->deleteLater();
        };
        first->fire();
        second->fire();
        thread.run();
        EXPECT_TRUE(secondDestroyed);
        EXPECT_EQ(secondEvents, c.direct ? 0 : 1);
        EXPECT_EQ(log.contains("epoll handler was freed during callback P18CustomEpollHandler"),
                  c.direct);
    }
}

// A handler deleted from a hook or a posted call may still have its own call on the stack: it
// dies when the callback has returned, before the loop goes on.
TEST(EPollThread, DeletionFromHooksAndPostedCallsWaitsUntilTheyReturn) {
    OnePassThread thread;
    thread.passes = 2;
    bool fromStart = false, fromIteration = false, fromPost = false, refused = false;
    auto* a = new PipeHandler(&thread, 1, &fromStart);
    auto* b = new PipeHandler(&thread, 1, &fromIteration);
    auto* c = new PipeHandler(&thread, 1, &fromPost);
    auto* d = new PipeHandler(&thread, 1, &refused);
    d->deletable = false;
    thread.startHook = [&] {
        a->deleteLater();
        EXPECT_FALSE(fromStart);
    };
    thread.iterationHook = [&] {
        EXPECT_TRUE(fromStart);
        if (thread.iterations == 2) {
            EXPECT_TRUE(fromIteration);
            return;
        }
        b->deleteLater();
        EXPECT_FALSE(fromIteration);
        d->deleteLater();
        EXPECT_TRUE(d->deletePending());
    };
    // Posted now, run by onStop's drain, outside any dispatch.
    struct Deletion {
        PipeHandler* handler;
        bool* destroyed;
    } deletion{c, &fromPost};
    thread.stopHook = [&] {
        ASSERT_TRUE(thread.post(
            [](void* argument) {
                auto* d = static_cast<Deletion*>(argument);
                d->handler->deleteLater();
                EXPECT_FALSE(*d->destroyed);
            },
            &deletion));
    };
    thread.run();
    EXPECT_TRUE(fromPost);
    EXPECT_FALSE(refused);
    // Outside a running loop nothing of the handler can be on the stack.
    d->deletable = true;
    d->deleteLater();
    EXPECT_TRUE(refused);
}

TEST(EPollThread, MoreDeletionsThanOnePassHoldsAreAllCarriedOut) {
    constexpr int kHandlers = 3 * EPollThread::kMaxEvents;
    OnePassThread thread;
    std::vector<bool*> flags;
    std::vector<PipeHandler*> victims;
    auto destroyed = std::make_unique<bool[]>(kHandlers);
    for (int i = 0; i < kHandlers; ++i)
        victims.push_back(new PipeHandler(&thread, 0, &destroyed[i]));
    auto* killer = new PipeHandler(&thread, 1);
    killer->action = [&](const epoll_event&) {
        for (auto* v : victims)
            v->deleteLater();
        killer->deleteLater();
    };
    killer->fire();
    thread.run();
    for (int i = 0; i < kHandlers; ++i)
        ASSERT_TRUE(destroyed[i]) << i;
}

TEST(EPollThread, AddHandleMakesTheDescriptorNonBlockingAndCloseOnExec) {
    OnePassThread thread;
    PipeHandler handler(&thread, 0);
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    ASSERT_TRUE(handler.addHandle(ends[0]));
    EXPECT_FALSE(handler.addHandle(ends[0]));
    EXPECT_TRUE(fcntl(ends[0], F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(fcntl(ends[0], F_GETFD) & FD_CLOEXEC);
    close(ends[1]);
}

// Calls of several posters, each numbered: the loop checks that each poster's calls arrive once
// and in order. Touched on the loop's thread only, but for the running total.
struct Sequences {
    static constexpr int kPosters = 4;
    uint64_t next[kPosters] = {};
    bool inOrder = true;
    std::thread::id runner;
    std::atomic<uint64_t> total{0};

    void reset() {
        std::fill(std::begin(next), std::end(next), 0);
        inOrder = true;
        total = 0;
    }
};
Sequences sequences;

// The poster rides in the argument's top byte, its sequence below: a pointer of 32 bits holds both.
constexpr unsigned kPosterShift = 24;
constexpr uintptr_t kSequenceMask = (uintptr_t(1) << kPosterShift) - 1;

void count_in_order(void* argument) {
    const auto value = reinterpret_cast<uintptr_t>(argument);
    const auto poster = value >> kPosterShift;
    sequences.inOrder = sequences.inOrder && (value & kSequenceMask) == sequences.next[poster];
    ++sequences.next[poster];
    ++sequences.total;
    sequences.runner = std::this_thread::get_id();
}

TEST(EpollCallback, AMillionPostsToABusyLoopAllRunInEachPostersOrder) {
    constexpr uint64_t kPerPoster = 250000;
    static_assert(kPerPoster <= kSequenceMask + 1, "each sequence fits below the poster bits");
    sequences.reset();
    EPollThread thread("worker", kShortWaitMs, true);
    ASSERT_TRUE(thread.start());
    // The loop is held in a call of its own while every post is made, far more than a pipe holds.
    std::atomic<bool> release{false};
    ASSERT_TRUE(thread.post(
        [](void* flag) {
            while (!static_cast<std::atomic<bool>*>(flag)->load())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        },
        &release));
    std::atomic<uint64_t> refused{0};
    std::vector<std::thread> posters;
    for (uintptr_t p = 0; p < Sequences::kPosters; ++p)
        posters.emplace_back([&, p] {
            for (uintptr_t i = 0; i < kPerPoster; ++i)
                if (!thread.post(count_in_order, reinterpret_cast<void*>(p << kPosterShift | i)))
                    ++refused;
        });
    for (auto& poster : posters)
        poster.join();
    release = true;
    EXPECT_EQ(refused.load(), 0u);
    wait_until([&] { return sequences.total == Sequences::kPosters * kPerPoster; },
               std::chrono::seconds(60));
    thread.stop();
    thread.join();
    EXPECT_EQ(sequences.total, Sequences::kPosters * kPerPoster);
    EXPECT_TRUE(sequences.inOrder);
    for (uint64_t next : sequences.next)
        EXPECT_EQ(next, kPerPoster);
    EXPECT_NE(sequences.runner, std::this_thread::get_id());
}

struct Recorder {
    std::atomic<int> count{0};
};

void record(void* argument) {
    ++static_cast<Recorder*>(argument)->count;
}

TEST(EpollCallback, PostsRacingTheEndOfTheLoopRunOrAreDropped) {
    EPollThread thread("ending", 1, true);
    Recorder recorder;
    std::atomic<int> accepted{0};
    std::atomic<bool> done{false};
    ASSERT_TRUE(thread.start());
    std::thread poster([&] {
        while (!done) {
            if (thread.post(record, &recorder))
                ++accepted;
            else
                std::this_thread::yield();
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    thread.stop();
    thread.join();  // the loop's end closed the queue while posts kept coming
    EXPECT_FALSE(thread.post(record, &recorder));
    done = true;
    poster.join();
    // Every accepted record ran, before or while the loop closed its queue; the rest were dropped.
    EXPECT_EQ(recorder.count.load(), accepted.load());
}

TEST(CustomEpollHandler, MoveToThreadCarriesTheDescriptors) {
    EPollThread from("from", kShortWaitMs, false);
    EPollThread to("to", kShortWaitMs, true);
    PipeHandler handler(&from, 1);
    EXPECT_FALSE(handler.moveToThread(&from));
    ASSERT_TRUE(handler.moveToThread(&to));
    EXPECT_EQ(handler.thread(), &to);
    std::thread::id runner;
    handler.action = [&](const epoll_event&) {
        runner = std::this_thread::get_id();
        to.stop();
    };
    handler.fire();
    ASSERT_TRUE(to.start());  // the posted re-registration runs in its first pass
    to.join();
    EXPECT_NE(runner, std::thread::id{});
    EXPECT_NE(runner, std::this_thread::get_id());
}

TEST(CustomEpollHandler, WriteInterestOfARemovedDescriptorDoesNotCarryOver) {
    OnePassThread thread;
    PipeHandler handler(&thread, 0);
    int first[2], second[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, first), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, second), 0);
    ASSERT_TRUE(handler.addHandle(first[0]));
    ASSERT_TRUE(handler.setWriteInterest(first[0], true));
    ASSERT_TRUE(handler.removeHandle(first[0]));
    // A socket closed while waiting to write and then reconnected on the same object.
    ASSERT_TRUE(handler.addHandle(second[0]));
    ASSERT_TRUE(handler.setWriteInterest(second[0], true));
    uint32_t seen = 0;
    handler.action = [&](const epoll_event& event) { seen |= event.events; };
    thread.run();
    EXPECT_TRUE(seen & EPOLLOUT);
    for (int fd : {first[0], first[1], second[1]})
        close(fd);
}

}  // namespace
