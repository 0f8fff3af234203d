// An event-loop thread: one epoll set, the handlers registered with it and a callback queue through
// which other threads hand it work. Handlers are only touched on the loop's own thread.
#pragma once

#include <sys/epoll.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "eventloop/epollcallback.h"

class CustomEpollHandler;

class EPollThread {
  public:
    static constexpr int kMaxEvents = 1024;
    static constexpr int kDefaultWatchdogLimitMs = 2000;

    // With `start` the loop gets a system thread of its own, launched by start(): a derived
    // class calls start() as the last step of its constructor, so the loop never runs on a
    // half-built object. Without it the owner runs the loop with run().
    EPollThread(std::string name, int waitTimeoutMs, bool start);
    EPollThread(const EPollThread&) = delete;
    EPollThread& operator=(const EPollThread&) = delete;

    virtual void onStart() {}
    // Default: closes the callback queue (running what was already posted) and forgets it.
    virtual void onStop();
    virtual void onIteration() {}
    // Stops and joins the own thread. A derived class that overrides a hook must call stop()
    // and join() in its own destructor, before its members go away.
    virtual ~EPollThread();
    // Callable from any thread and from signal handlers: the loop ends before its next wait.
    virtual void stop();

    // Launches the own thread; false without the start flag or when already launched.
    bool start();
    // Waits until the own thread has ended; does nothing on that thread itself or without one.
    void join();
    // False when the loop ended by an exception (reported to the watchdog).
    bool run();

    // Any thread: queues function(argument) for this loop; calls of one poster run in the order
    // posted. False, silently, once the loop's callback is gone.
    bool post(EpollCallback::Function function, void* argument);
    // Posters that may outlive this object keep the sending side of the queue instead of the
    // thread.
    std::shared_ptr<EpollCallback::Sender> callbackSender() const { return sender_; }

    bool addHandle(int descriptor, CustomEpollHandler* handler, bool edgeTriggered);
    bool modifyHandle(int descriptor, CustomEpollHandler* handler, uint32_t events);
    bool removeHandle(int descriptor);

    const std::string& name() const { return name_; }
    int waitTimeoutMs() const { return waitTimeoutMs_; }
    bool stopRequested() const { return stop_.load(); }
    bool dispatching() const { return dispatching_; }
    // True from the loop's start to its end, hooks included: handlers deleted meanwhile wait
    // until the callback that asked has returned.
    bool looping() const { return looping_; }
    // Microseconds of CLOCK_MONOTONIC at the last activity; code on the loop reads it as "now".
    uint64_t lastResponse() const { return lastResponse_.load(std::memory_order_relaxed); }
    int watchdogLimitMs() const { return watchdogLimitMs_.load(std::memory_order_relaxed); }
    void setWatchdogLimitMs(int limitMs) { watchdogLimitMs_ = limitMs; }

  private:
    friend class CustomEpollHandler;

    void loop();
    void pass();
    void dispatch(int count);
    void runDeletions();
    void stamp();
    void destroyCallback(bool runPending);
    void queueDeletion(CustomEpollHandler* handler);
    void queuePass(CustomEpollHandler* handler);
    void dropPass(CustomEpollHandler* handler);
    void runPasses();
    // A handler is being destroyed: it leaves the deletion queue and gets no more events of the
    // batch being dispatched.
    void forget(CustomEpollHandler* handler);

    std::atomic<bool> stop_{false};
    bool dispatching_ = false;
    bool looping_ = false;
    std::string name_;
    int epoll_ = -1;
    bool ownThread_;
    std::thread thread_;
    std::array<epoll_event, kMaxEvents> events_{};
    int eventCount_ = 0;
    int eventIndex_ = 0;
    // Reserved for kMaxEvents; grows rather than drop a handler when a pass queues more.
    std::vector<CustomEpollHandler*> deletions_;
    // Handlers that asked for a pass, and those whose onPass() this pass runs.
    std::vector<CustomEpollHandler*> passes_;
    std::vector<CustomEpollHandler*> runningPasses_;
    std::unique_ptr<EpollCallback> callback_;
    std::shared_ptr<EpollCallback::Sender> sender_;
    int waitTimeoutMs_;
    std::atomic<uint64_t> lastResponse_{0};
    std::atomic<int> watchdogLimitMs_{kDefaultWatchdogLimitMs};
};
// The watchdog reads the response time while the loop writes it; on 32-bit ARM that stays one
// instruction pair (ldrexd/strexd) rather than a lock in libatomic.
static_assert(std::atomic<uint64_t>::is_always_lock_free);

// The variant whose loop runs on its caller's thread (the process's first thread).
class EPollMainThread : public EPollThread {
  public:
    EPollMainThread(std::string name, int waitTimeoutMs)
        : EPollThread(std::move(name), waitTimeoutMs, false) {}
    ~EPollMainThread() override = default;
};
